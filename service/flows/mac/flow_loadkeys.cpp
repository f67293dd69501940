// "Load MAC keys - mini" puts the session keys of the payment server's
// answer into the terminal; "Load MAC keys" runs it for a MACed sale and,
// when the terminal refuses the new keys, loads the pair it had before
// back and reverses an approval.
//
// The keystore holds the pair the terminal holds: a pair becomes current
// once the terminal accepted it, and the pair before it stays as previous,
// so that a MAC that does not verify can fall back to it (the reversal
// takes it back).  A load that fails leaves the terminal's keys in doubt:
// the record is forgotten, so the next load check fetches fresh keys,
// unless the pair from before is loaded back at once.
#include "flows/mac/mac_util.h"

#include "flows/emv/flow_emv.h"
#include "flows/flows.h"

namespace {

#define LOAD_KEYS_MINI_STATES(S)                                                                             \
    S(StartLoad, 1)                                                                                          \
    S(AwaitLoad, 2)                                                                                          \
    S(ReadLoad, 3)
Q_SM_STATES(LoadKeysMini, LOAD_KEYS_MINI_STATES)
#undef LOAD_KEYS_MINI_STATES

#define LOAD_KEYS_STATES(S)                                                                                  \
    S(Load, 1)                                                                                               \
    S(Restore, 3)                                                                                            \
    S(Reverse, 2)
Q_SM_STATES(LoadKeys, LOAD_KEYS_STATES)
#undef LOAD_KEYS_STATES

using namespace ordanel::flow;
using namespace ordanel::flow::mac;
using device::DevResult;

// 1
int mini_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    txn->mac_keys_loaded = false;
    if ((txn->tpk.empty() && txn->tak.empty()) || txn->merchinfo == nullptr ||
        (txn->merchinfo->features & O_MERCH_FEATURE_INTERAC_MAC) == 0 || txn->device == nullptr ||
        (txn->device_caps & QD_CAP_MAC) == 0) {
        return Q_SM_DONE;
    }
    {
        KeyPair cur(txn);
        if (cur.same(txn->tpk, txn->tak)) {
            txn->mac_prev_tpk.clear();
            txn->mac_prev_tak.clear();
        } else {
            txn->mac_prev_tpk.set(cur.pin);
            txn->mac_prev_tak.set(cur.mac);
        }
    }
    QD_result_t rc = QD_dev_load_ms_keys(txn->device, txn->tpk.value.c_str(), txn->tak.value.c_str(), nullptr,
                                         o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Load Keys: %s", QD_result_to_str(rc));
        txn->reversal_reason = "DEVICEFAILURE";
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// 3
int mini_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        if (r.code == QD_RESULT_TIMEOUT) {
            o_txn_set_result(txn, O_ERR_DEVICE_NOT_LOADED, "Timeout");
        } else {
            std::string first = r.error();
            const char *err = r.get("error");
            o_txn_set_result(txn, O_ERR_DEVICE_NOT_LOADED, "Failure - Load Keys: (%s) %s", first.c_str(),
                             !Q_str_isempty(err) ? err : first.c_str());
        }
        ms_keystore_remove(txn->device_sid.c_str());
        return Q_SM_ERROR;
    }
    txn->mac_keys_loaded = true;
    o_mac_keys_store(txn);
    return Q_SM_NEXT;
}

int loaded_post(void *, int sub_status, uint64_t *) {
    return sub_status == Q_SM_DONE ? Q_SM_DONE : Q_SM_NEXT;
}

// The terminal refused the new keys: the pair it had before goes back into
// the keystore and the terminal, so the next MAC is made with keys both
// sides know.
bool restore_pre(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->mac_prev_tpk.empty() && txn->mac_prev_tak.empty()) {
        return false;
    }
    KeyPair cur(txn);
    if (!cur.same(txn->mac_prev_tpk, txn->mac_prev_tak)) {
        ms_keystore_set(txn->device_sid.c_str(), txn->mac_prev_tpk.value.c_str(),
                        txn->mac_prev_tak.value.c_str());
    }
    txn->tpk.set(txn->mac_prev_tpk.value.c_str());
    txn->tak.set(txn->mac_prev_tak.value.c_str());
    txn->mac_prev_tpk.clear();
    txn->mac_prev_tak.clear();
    return true;
}

// The result of the refused load stays.  The pair held now is the
// keystore's own: nothing is left for the reversal to take back.
int restore_post(void *data, int, uint64_t *) {
    o_txn_t *txn = X(data);
    txn->tpk.clear();
    txn->tak.clear();
    txn->mac_keys_loaded = false;
    return Q_SM_NEXT;
}

} // namespace

bool o_mac_keys_store(o_txn_t *txn) {
    if (!txn->mac_keys_loaded || (txn->tpk.empty() && txn->tak.empty())) {
        return false;
    }
    KeyPair cur(txn);
    if (cur.same(txn->tpk, txn->tak)) {
        return false;
    }
    ms_keystore_set(txn->device_sid.c_str(), txn->tpk.value.c_str(), txn->tak.value.c_str());
    return true;
}

Q_state_machine_t *o_create_state_machine_loadkeys_mini(void) {
    const char *d = "Loading MAC keys";
    Q_state_machine_t *sm =
        machine("Load MAC keys - mini", LoadKeysMini::name, Q_SM_FLAG_FLOW, O_STAGE_DEVICELOAD);
    add(sm, LoadKeysMini::StartLoad, O_STAGE_DEVICELOAD, d, mini_start);
    add(sm, LoadKeysMini::AwaitLoad, O_STAGE_DEVICELOAD, d, device::wait_device);
    add(sm, LoadKeysMini::ReadLoad, O_STAGE_DEVICELOAD, d, mini_result);
    return sm;
}

Q_state_machine_t *o_create_state_machine_loadkeys(void) {
    Q_state_machine_t *sm = machine("Load MAC keys", LoadKeys::name, Q_SM_FLAG_FLOW, O_STAGE_DEVICELOAD);
    add_sub(sm, LoadKeys::Load, "Loading MAC keys", o_create_state_machine_loadkeys_mini(), nullptr,
            loaded_post);
    add_sub(sm, LoadKeys::Restore, O_STAGE_DEVICELOAD, "Restoring MAC keys",
            o_create_state_machine_loadkeys_mini(), restore_pre, restore_post);
    add_sub(sm, LoadKeys::Reverse, O_STAGE_REVERSAL, "Reversing transaction",
            o_create_state_machine_reversal(), reverse_pre, reverse_post);
    return sm;
}
