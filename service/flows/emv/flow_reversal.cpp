// "Reversal": undoes an approval that cannot stand.  Credit cards get a
// "reversal" (a refused one falls back to a "void"), every other card class
// a "void"; a standin approval never reached the server, so it is removed
// from local storage instead, in one database step that ends before the
// caller is answered.  The caller is answered as declined once the server
// took the reversal (or the standin is gone), and also when there was
// nothing to reverse.
//
// A standin an upload holds may be on its way to the server: the reversal
// waits for the upload's outcome (bounded by the upload's send time-out),
// then removes the row if it was not sent, or reverses the server's ttid if
// the server took it (and removes its local response, as a void of an
// uploaded standin does).
//
// Reversals are not queued: one that cannot be sent or that the server
// refuses leaves the approval standing.  That is logged at error level
// with the ttid for the merchant to settle by hand, and the caller is
// answered with the approval's auth and ttid beside the word of what ended
// the sale (CANCELED for a cancel, EMV_CARD_DENY for the card's refusal,
// ...): with the auth, that word says the undo failed and the card stays
// charged.  One the server never answers, or a standin whose upload is out
// or went unanswered (the server may yet approve or decline it), is
// unknown: answered with the unknown word, the auth and the ttid (the local
// id of a standin) to settle it by.
#include "flows/emv/flow_emv.h"

#include "core/keystore.h"
#include "core/stored_money.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/mac/flow_mac.h"
#include "flows/standin/flow_upload.h"
#include "flows/stored/flow_stored.h"

#include <corlane/clock.h>
#include <corlane/text.h>

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

#define REVERSAL_STATES(S)                                                                                   \
    S(StartReversal, 1)                                                                                      \
    S(RevertMacKeys, 2)                                                                                      \
    S(AttemptReversal, 3)                                                                                    \
    S(LoadReversal, 4)                                                                                       \
    S(SendReversal, 5)                                                                                       \
    S(ParseReversal, 6)                                                                                      \
    S(LoadVoid, 7)                                                                                           \
    S(SendVoid, 8)                                                                                           \
    S(ParseVoid, 9)                                                                                          \
    S(VoidStoredTxn, 10)                                                                                     \
    S(AwaitStoredUpload, 11)                                                                                 \
    S(DropStoredResponse, 12)                                                                                \
    S(MarkStoredUnknown, 13)
Q_SM_STATES(Reversal, REVERSAL_STATES)
#undef REVERSAL_STATES

#define REVERSAL_CLEANUP_STATES(S)                                                                           \
    S(CheckReversal, 1)                                                                                      \
    S(Reverse, 2)
Q_SM_STATES(ReversalCleanup, REVERSAL_CLEANUP_STATES)
#undef REVERSAL_CLEANUP_STATES

using ordanel::flow::add;
using ordanel::flow::add_cleanup;
using ordanel::flow::add_cleanup_sub;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::req_set;
using ordanel::flow::tlog;
using ordanel::flow::X;

constexpr uint32_t kCredit = 0x2;
// How long the reversal of a standin waits for an upload that holds it: the
// upload's send time-out, with room for its connection and database steps.
constexpr int64_t kUploadWaitMs = static_cast<int64_t>(O_UPLOAD_SEND_TIMEOUT_S + 10) * 1000;
// How often it looks again meanwhile.
constexpr uint64_t kUploadLookMs = 250;

const char *reason(const o_txn_t *txn) {
    return txn->reversal_reason.empty() ? "none" : txn->reversal_reason.c_str();
}

// The standin road is over.
void end_stored_void(o_txn_t *txn) {
    txn->stored_void_id = 0;
    txn->stored_void_until_ms = 0;
    txn->stored_void_paused = false;
    txn->stored_void_uploaded = false;
}

// The approval could not be undone, or its undo went unanswered: the
// record has it, and its answer holds the approval's keys (the money log
// says why).  The sale is over as approved.
void undo_over(o_txn_t *txn) {
    end_stored_void(txn);
    txn->outcome = O_OUTCOME_APPROVED;
}

// The undo could not go out, or the server refused it: the approval stands.
void not_reversed(o_txn_t *txn, o_money_event_t ev, const char *why) {
    o_money_note(txn, ev, why);
    undo_over(txn);
}

int standin_stands(o_txn_t *txn, const char *why) {
    o_money_note(txn, O_MONEY_EV_STANDIN_KEPT, why);
    undo_over(txn);
    return Q_SM_DONE;
}

// A standin an upload holds or sent unanswered: the server may hold it or
// not, so the answer says unknown and keeps its local id, by which it is
// voided once an upload has settled it.
int standin_unsettled(o_txn_t *txn, const char *why) {
    o_money_note(txn, O_MONEY_EV_STANDIN_UNSETTLED, why);
    undo_over(txn);
    return Q_SM_DONE;
}

// The undo went out and no answer came: what the server holds is unknown,
// and no second undo follows (the record answers it).  An uploaded
// standin's stored response learns it next (*next), and then the road ends.
bool undo_unanswered(o_txn_t *txn, uint64_t *next, int *status) {
    if (txn->money.fact != O_MONEY_UNDO_UNKNOWN) {
        return false;
    }
    if (txn->stored_void_uploaded && txn->stored_void_id != 0) {
        txn->outcome = O_OUTCOME_APPROVED;
        *next = Reversal::MarkStoredUnknown;
        *status = Q_SM_NEXT;
        return true;
    }
    undo_over(txn);
    *status = Q_SM_DONE;
    return true;
}

// The local id of a stored transaction's ttid ("O" and its digits), 0 when
// the ttid is none.
int64_t local_id(const std::string &ttid) {
    return ttid.size() >= 2 && (ttid[0] == 'O' || ttid[0] == 'o') ? o_txn_local_id_digits(ttid.c_str() + 1)
                                                                  : 0;
}

int start(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // A cancel's clean-up may run before the canceled-transaction flow
    // records its reason: the reversal must not go without one.
    if (txn->cancel_mark != O_CANCEL_NONE && txn->reversal_reason.empty()) {
        txn->reversal_reason = "CLERKCANCEL";
    }
    o_money_end(txn, o_money_cause_of_reason(txn->reversal_reason.c_str()));
    o_money_fact_t fact = txn->money.fact;
    if (fact == O_MONEY_UNDO_REFUSED || fact == O_MONEY_UNDO_UNKNOWN) {
        // Tried already (the sale's clean-up comes before the
        // canceled-transaction flow): the record keeps its answer.
        undo_over(txn);
        return Q_SM_DONE;
    }
    if (txn->stored_flag) {
        // Nothing left to undo: not approved, or reversed already (the
        // canceled-transaction flow comes after the sale's clean-up).
        if (txn->ttid.empty() || fact != O_MONEY_STANDIN_STORED) {
            o_reversal_done(txn);
            return Q_SM_DONE;
        }
        *next = Reversal::VoidStoredTxn;
        return Q_SM_NEXT;
    }
    if (Q_str_caseeq(txn->reversal_reason.c_str(), "MACFAILURE") && txn->mac_keys_loaded) {
        // The terminal took the answer's session keys, yet the answer did
        // not verify: it gets the pair before them back, through the same
        // key load (which sends tpk and tak).
        txn->tpk.clear();
        txn->tak.clear();
        txn->mac_keys_loaded = false;
        char *first = nullptr;
        char *second = nullptr;
        if (ms_keystore_revert_keys(txn->device_sid.c_str(), &first, &second)) {
            txn->tpk.set(first);
            txn->tak.set(second);
        }
        txn_secret_free(first);
        txn_secret_free(second);
        *next = Reversal::RevertMacKeys;
        return Q_SM_NEXT;
    }
    *next = Reversal::AttemptReversal;
    return Q_SM_NEXT;
}

int post_keys(void *, int, uint64_t *) {
    return Q_SM_NEXT;
}

int attempt(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    const char *action = Q_hash_dict_get(txn->request, "action");
    // Only an approval the server gave is undone there: the id a tab close
    // names is its tab's, and a close cancelled before its sale went out has
    // nothing at the server to reverse.
    // A DUPL naming a ttid is an approval the server holds; a void the
    // server took is not undone by a cancel (the record says which).
    if (txn->ttid.empty() || txn->ttid_from_request || Q_str_isempty(action) || !o_money_must_undo(txn)) {
        if (o_money_unknown(txn) || txn->money.no_undo) {
            // The sale went out and no answer came: the server may have
            // approved it, and there is no ttid to reverse by (the record
            // logged it once).  Or a void the server answered: its own
            // answer stands.
            txn->reversal_reason.clear();
            return Q_SM_DONE;
        }
        o_reversal_done(txn);
        return Q_SM_DONE;
    }
    *next = (txn->card_class & kCredit) != 0 ? Reversal::LoadReversal : Reversal::LoadVoid;
    return Q_SM_NEXT;
}

int load(o_txn_t *txn, const char *action) {
    if (!o_reversal_load_data(txn)) {
        not_reversed(txn, O_MONEY_EV_UNDO_NOT_SENT, "no ttid");
        return Q_SM_ERROR;
    }
    txn->reversing_ttid = txn->ttid;
    req_set(txn, "action", action);
    return Q_SM_NEXT;
}

int load_reversal(void *data, uint64_t *) {
    return load(X(data), "reversal");
}

int load_void(void *data, uint64_t *) {
    return load(X(data), "void");
}

int post_reversal_send(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // The exchange takes over a ttid its answer carries; the approval being
    // undone is still the sale's.
    txn->ttid = txn->reversing_ttid;
    if (sub_status == Q_SM_DONE) {
        return Q_SM_NEXT;
    }
    if (int status = 0; undo_unanswered(txn, next, &status)) {
        return status;
    }
    not_reversed(txn, O_MONEY_EV_UNDO_NOT_SENT, "not sent");
    return Q_SM_ERROR;
}

// Reversed at the server.  An uploaded standin's local response goes too,
// and the answer names the server's ttid that was reversed.
int reversed(o_txn_t *txn, uint64_t *next) {
    std::string ttid = txn->ttid;
    // The answer's REVERSED is the record's to write (o_money_answer).
    o_reversal_done(txn);
    if (!txn->stored_void_uploaded) {
        return Q_SM_DONE;
    }
    o_money_standin_void_answer(txn, "voided", ttid.c_str());
    *next = Reversal::DropStoredResponse;
    return Q_SM_NEXT;
}

int parse_reversal(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (o_money_undo_done(txn)) {
        return reversed(txn, next);
    }
    if (int status = 0; undo_unanswered(txn, next, &status)) {
        return status;
    }
    tlog(O_LOG_WARN, txn, "Reversal of ttid %s refused; trying a void", txn->ttid.c_str());
    *next = Reversal::LoadVoid;
    return Q_SM_NEXT;
}

int parse_void(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (o_money_undo_done(txn)) {
        return reversed(txn, next);
    }
    if (int status = 0; undo_unanswered(txn, next, &status)) {
        return status;
    }
    bool reached = txn->quorvan_status != O_QUORVAN_STATUS_CONNFAIL;
    not_reversed(txn, reached ? O_MONEY_EV_UNDO_REFUSED : O_MONEY_EV_UNDO_NOT_SENT,
                 reached ? "refused" : "Payment Server not reached");
    return Q_SM_DONE;
}

/* A standin approval: its stored transaction goes, found by the sale's
 * local id, which the database step takes from the transaction (the sale's
 * request names no stored transaction). */
bool pre_stored_void(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    int64_t id = local_id(txn->ttid);
    if (id == 0) {
        standin_stands(txn, "no local id");
        *status = Q_SM_DONE;
        return false;
    }
    txn->stored_void_id = id;
    txn->db_check_cb = nullptr;
    txn->db_trans_cb = store_trans_void_reversed;
    return true;
}

const char *db_out(o_txn_t *txn, const char *key) {
    const char *v = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, key) : nullptr;
    return v != nullptr ? v : "";
}

int post_stored_void(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    const char *voided = db_out(txn, "voided");
    if (sub_status != Q_SM_DONE) {
        return standin_stands(txn, "database failure");
    }
    if (Q_str_caseeq(voided, "yes")) {
        o_money_note(txn, O_MONEY_EV_STANDIN_REMOVED, reason(txn));
        end_stored_void(txn);
        reversed(txn, next);
        o_money_standin_void_answer(txn, "removed");
        return Q_SM_DONE;
    }
    if (Q_str_caseeq(voided, "locked")) {
        int64_t now = Q_time_mono_ms();
        if (txn->stored_void_until_ms == 0) {
            tlog(O_LOG_INFO, txn, "Standin approval of ttid %s: an upload holds it, waiting for its outcome",
                 txn->ttid.c_str());
            txn->stored_void_until_ms = now + kUploadWaitMs;
        }
        if (now < txn->stored_void_until_ms) {
            *next = Reversal::AwaitStoredUpload;
            return Q_SM_NEXT;
        }
        return standin_unsettled(txn, "its upload is out, unanswered");
    }
    if (Q_str_caseeq(voided, "unanswered")) {
        return standin_unsettled(txn, "its upload went unanswered: the Payment Server may have it");
    }
    if (Q_str_caseeq(voided, "uploaded")) {
        const char *server_ttid = db_out(txn, "server_ttid");
        const char *code = db_out(txn, "server_code");
        // What the row's record reads of its upload's answer: charged (the
        // server holds it), unknown (held by a ttid it did not name), or not.
        const char *card = db_out(txn, "server_card");
        const bool charged = strcmp(card, o_money_card_name(O_MONEY_CARD_CHARGED)) == 0;
        const bool held = charged || strcmp(card, o_money_card_name(O_MONEY_CARD_UNKNOWN)) == 0;
        if (charged && *server_ttid != '\0') {
            tlog(O_LOG_INFO, txn, "Standin approval of ttid %s was uploaded as ttid %s: reversing it there",
                 txn->ttid.c_str(), server_ttid);
            txn->ttid = server_ttid;
            txn->ttid_from_request = false;
            txn->stored_void_uploaded = true;
            o_money_note(txn, O_MONEY_EV_STANDIN_UPLOADED, server_ttid);
            *next = Reversal::AttemptReversal;
            return Q_SM_NEXT;
        }
        if (held) {
            // Held at the server under a ttid its answer did not name.
            return standin_unsettled(
                txn, "its upload was answered without the ttid the Payment Server holds it by");
        }
        tlog(O_LOG_INFO, txn,
             "Standin approval of ttid %s was declined at its upload (%s): nothing to reverse",
             txn->ttid.c_str(), code);
        end_stored_void(txn);
        o_reversal_done(txn);
        o_money_standin_void_answer(txn, "declined");
        return Q_SM_DONE;
    }
    tlog(O_LOG_WARN, txn, "Standin approval of ttid %s is neither stored nor uploaded: nothing to reverse",
         txn->ttid.c_str());
    end_stored_void(txn);
    return Q_SM_DONE;
}

// Between two looks at a standin an upload holds.
int wait_upload(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (!txn->stored_void_paused) {
        txn->stored_void_paused = true;
        o_txn_queue_sm_runner_after(txn, kUploadLookMs);
        return Q_SM_WAIT;
    }
    txn->stored_void_paused = false;
    *next = Reversal::VoidStoredTxn;
    return Q_SM_NEXT;
}

bool pre_drop_response(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    txn->db_check_cb = nullptr;
    txn->db_trans_cb = store_trans_del_voided_resp;
    return true;
}

int post_drop_response(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status != Q_SM_DONE) {
        o_money_log(txn, O_LOG_ERROR,
                    "Response of the reversed standin O%lld could not be removed: remove it by hand",
                    static_cast<long long>(txn->stored_void_id));
    }
    end_stored_void(txn);
    return Q_SM_DONE;
}

bool pre_mark_unknown(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    txn->db_check_cb = nullptr;
    txn->db_trans_cb = store_trans_mark_voided_resp_unknown;
    return true;
}

// The stored response of the standin whose reversal went unanswered: its
// record says unknown, settled by its server ttid.
int post_mark_unknown(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *id_text = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "settled_id") : nullptr;
    int64_t id = 0;
    if (sub_status != Q_SM_DONE) {
        o_money_log(
            txn, O_LOG_ERROR,
            "Response of the standin O%lld, whose reversal went unanswered, could not be marked unknown: "
            "it may still be charged as ttid %s",
            static_cast<long long>(txn->stored_void_id), txn->ttid.c_str());
    } else if (Q_str_to_int64(id_text, &id) && id != 0) {
        int64_t prior_n = O_STORED_APPROVED;
        Q_str_to_int64(Q_hash_dict_get(txn->db_out, "settled_prior"), &prior_n);
        const auto prior = static_cast<o_stored_state_t>(prior_n);
        const char *o_id = Q_hash_dict_get(txn->db_out, "settled_o_id");
        char why[256];
        snprintf(why, sizeof why,
                 "reversal of ttid %s went to the Payment Server and got no answer that says what it did",
                 Q_hash_dict_get_def(txn->db_out, "settled_ttid", ""));
        o_money_stored_note(txn->tranid, o_id, id, O_MONEY_STORED_UNDO_SENT, "reversal", prior);
        o_money_stored_note(txn->tranid, o_id, id, O_MONEY_STORED_UNDO_UNANSWERED, why, prior);
    }
    undo_over(txn);
    return Q_SM_DONE;
}

/* ---- the sale's clean-up ---- */

int cleanup_check(void *, int reason, uint64_t *) {
    return reason == Q_SM_REASON_CANCEL ? Q_SM_NEXT : Q_SM_DONE;
}

} // namespace

void o_reversal_done(o_txn_t *txn) {
    txn->reversal_reason.clear();
    txn->reversing_ttid.clear();
    txn->outcome = O_OUTCOME_DECLINED;
    o_money_undone_answer(txn);
    txn->ttid.clear();
    txn->ttid_from_request = false;
    if (txn->quorvan_response != nullptr) {
        std::vector<std::string> rcpt;
        size_t n = Q_hash_dict_count(txn->quorvan_response);
        for (size_t i = 0; i < n; i++) {
            const char *k = Q_hash_dict_key_at(txn->quorvan_response, i);
            if (k != nullptr && strncasecmp(k, "rcpt_", 5) == 0) {
                rcpt.emplace_back(k);
            }
        }
        for (const std::string &k : rcpt) {
            Q_hash_dict_remove(txn->quorvan_response, k.c_str());
        }
    }
}

bool o_reversal_load_data(o_txn_t *txn) {
    if (txn->ttid.empty()) {
        return false;
    }
    req_set(txn, "ttid", txn->ttid.c_str());
    if (!txn->reversal_reason.empty()) {
        req_set(txn, "reversal_reason", txn->reversal_reason.c_str());
        if (Q_str_caseeq(txn->reversal_reason.c_str(), "CARDDECLINE")) {
            // The issuer sees what the card said.
            char *icc = o_enc_dict_get_direct(txn->card_data, "icc");
            if (!Q_str_isempty(icc)) {
                req_set(txn, "icc", icc);
            }
            txn_secret_free(icc);
        }
    }
    return true;
}

Q_state_machine_t *o_create_state_machine_reversal(void) {
    Q_state_machine_t *sm = machine("Reversal", Reversal::name, Q_SM_FLAG_FLOW, O_STAGE_REVERSAL);
    add(sm, Reversal::StartReversal, O_STAGE_REVERSAL, "Starting reversal", start);
    add_sub(sm, Reversal::RevertMacKeys, O_STAGE_REVERSAL, "Checking if MAC keys need to be reverted",
            o_create_state_machine_loadkeys_mini(), nullptr, post_keys);
    add(sm, Reversal::AttemptReversal, O_STAGE_REVERSAL, "Attempting to reverse transaction", attempt);
    add(sm, Reversal::LoadReversal, O_STAGE_REVERSAL, "Sending reversal", load_reversal);
    add_sub(sm, Reversal::SendReversal, O_STAGE_REVERSAL, "Sending reversal",
            o_create_state_machine_quorvan(), nullptr, post_reversal_send);
    add(sm, Reversal::ParseReversal, O_STAGE_REVERSAL, "Parsing reversal response", parse_reversal);
    add(sm, Reversal::LoadVoid, O_STAGE_REVERSAL, "Sending void", load_void);
    add_sub(sm, Reversal::SendVoid, O_STAGE_REVERSAL, "Sending void", o_create_state_machine_quorvan(),
            nullptr, post_reversal_send);
    add(sm, Reversal::ParseVoid, O_STAGE_REVERSAL, "Parsing void response", parse_void);
    add_sub(sm, Reversal::VoidStoredTxn, O_STAGE_REVERSAL, "Voiding stored transaction",
            o_create_state_machine_db_query(), pre_stored_void, post_stored_void);
    add(sm, Reversal::AwaitStoredUpload, O_STAGE_REVERSAL, "Waiting for the upload of the stored transaction",
        wait_upload);
    add_sub(sm, Reversal::DropStoredResponse, O_STAGE_REVERSAL, "Deleting stored transaction response",
            o_create_state_machine_db_query(), pre_drop_response, post_drop_response);
    add_sub(sm, Reversal::MarkStoredUnknown, O_STAGE_REVERSAL, "Recording the stored transaction response",
            o_create_state_machine_db_query(), pre_mark_unknown, post_mark_unknown);
    return sm;
}

Q_state_machine_t *o_create_state_machine_cleanup_reversal(void) {
    Q_state_machine_t *cm = machine("Reversal", ReversalCleanup::name, Q_SM_FLAG_FLOW, O_STAGE_REVERSAL);
    add_cleanup(cm, ReversalCleanup::CheckReversal, "Working...", cleanup_check);
    add_cleanup_sub(cm, ReversalCleanup::Reverse, O_STAGE_REVERSAL, "Reversing transaction",
                    o_create_state_machine_reversal());
    return cm;
}
