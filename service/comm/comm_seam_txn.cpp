// The transaction module's entries of intake's seam (see comm_seam.h).  Kept
// apart from comm_seam.cpp: the transaction's and the deny list's headers
// cannot be included together.
#include "comm/comm_seam.h"

#include "core/txn.h"
#include "core/txn_money.h"

comm_txn_ops_t comm_seam_txn_ops() {
    comm_txn_ops_t o{};
    o.create = o_txn_create;
    o.destroy = o_txn_destroy;
    o.state = [](o_txn_t *t) { return t->comm; };
    o.set_state = [](o_txn_t *t, comm_state_t *s) { t->comm = s; };
    o.lock = [](o_txn_t *t) { t->runner_mutex.lock(); };
    o.unlock = [](o_txn_t *t) { t->runner_mutex.unlock(); };
    o.id = [](o_txn_t *t) { return t->tranid; };
    o.action = [](o_txn_t *t) { return t->action; };
    o.request_value = [](o_txn_t *t, const char *k) { return Q_hash_dict_get(t->request, k); };
    o.result_code = [](o_txn_t *t) { return t->result_code; };
    o.result = [](o_txn_t *t, bool create) {
        if (t->result == nullptr && create) {
            t->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        }
        // The answer as it goes out: a payment's money part is the record's.
        if (t->result != nullptr) {
            o_money_emit(t);
        }
        return t->result;
    };
    o.leave = [](o_txn_t *t) {
        o_money_exit(t);
        if (t->result == nullptr) {
            t->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        }
        return t->result;
    };
    o.result_csv = [](o_txn_t *t) -> const char * {
        return t->result_csv_type != 0 || !t->result_csv.empty() ? t->result_csv.c_str() : nullptr;
    };
    o.default_code = [](o_txn_t *t, const char *code) { o_money_default_code(t, code); };
    o.set_result = [](o_txn_t *t, int code, const char *verbiage) {
        if (verbiage != nullptr && *verbiage != '\0') {
            o_txn_set_result(t, code, "%s", verbiage);
        } else {
            o_txn_set_result(t, code, nullptr);
        }
    };
    o.flow_flags = [](o_txn_t *t) { return static_cast<unsigned>(t->flow_flags); };
    o.add_receipts = [](o_txn_t *t) {
        o_txn_add_receipt_data(t);
        o_txn_update_rcpt_output(t);
    };
    o.internal_standalone = [](o_txn_t *t) { return t->internal; };
    // The caller of an in-process request owns its state.
    o.set_inprocess = [](o_txn_t *t) { t->comm_not_owned = true; };
    o.device_id = [](o_txn_t *t) -> const char * {
        return t->device_id.empty() ? nullptr : t->device_id.c_str();
    };
    o.device_opened = [](o_txn_t *t) { return t->device_opened; };
    o.auth_passed = [](o_txn_t *t) { return t->auth_passed; };
    // The final clean-up runner belongs to the action dispatcher.
    o.finishing = [](o_txn_t *) { return false; };
    // The transaction keeps a cancel reason number, not a text: a lost
    // connection cancels as a request would.
    o.cancel = [](o_txn_t *t, const char *) { o_txn_set_txn_canceled(t, O_CANCEL_REQUEST, true); };
    o.set_machine = [](o_txn_t *t, Q_state_machine_t *sm) { t->sm = sm; };
    o.set_runner = [](o_txn_t *t, Q_event_cb cb) { t->runner = cb; };
    o.enable_trace = [](o_txn_t *) {};
    o.queue_runner = [](o_txn_t *t) { o_txn_queue_sm_runner(t); };
    return o;
}

void comm_seam_txn_defaults(comm_env_t &e) {
    e.txn = comm_seam_txn_ops();
    e.txn_reap = [] { o_txn_reap(false); };
    e.stats_total_trans = [] { return o_stats_total_trans(); };
    e.stats_total_financial_trans = [] { return o_stats_total_financial_trans(); };
}
