// "Passthrough MAC": a caller's request that must carry a MAC made by the
// terminal.  The terminal's load is checked, the request MACed and sent,
// and the session keys of the answer loaded.  A server that asks for new
// keys gets the request once more, MACed with them; a second such answer
// is the caller's answer (a server that keeps asking must not keep the
// terminal and the caller busy for ever).
#include "flows/mac/mac_util.h"

#include "comm/comm_quorvan.h"
#include "flows/emv/flow_emv.h"
#include "flows/flows.h"
#include "flows/stored/flow_stored.h"
#include "flows/txn/flow_txn.h"

namespace {

#define PASSTHROUGH_MAC_STATES(S)                                                                            \
    S(CheckingDeviceLoad, 1)                                                                                 \
    S(GeneratingMAC, 2)                                                                                      \
    S(SendPassthrough, 3)                                                                                    \
    S(LoadingMACKeys, 4)                                                                                     \
    S(CheckAutoRetry, 5)                                                                                     \
    S(SettleStored, 6)
Q_SM_STATES(PassthroughMAC, PASSTHROUGH_MAC_STATES)
#undef PASSTHROUGH_MAC_STATES

using namespace ordanel::flow;

// 2: a MAC passthrough is MACed whatever card it names: by DUKPT when the
// merchant MACs that way only, with the master/session keys otherwise.
bool mac_pre(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    uint32_t features = txn->merchinfo != nullptr ? txn->merchinfo->features : 0;
    txn->mac_dukpt_required = (features & O_MERCH_FEATURE_INTERAC_DUKPT) != 0;
    txn->mac_ms_required = (features & O_MERCH_FEATURE_INTERAC_MAC) != 0 || !txn->mac_dukpt_required;
    // A resend's answer is read afresh.
    txn->flow_flags &= ~O_FLOW_REPLY_READ;
    return true;
}

int must_succeed(void *, int sub_status, uint64_t *) {
    return sub_status == Q_SM_DONE ? Q_SM_NEXT : Q_SM_ERROR;
}

// 3: the server's answer is the caller's, whatever it says.
int reply_post(void *data, int, uint64_t *) {
    o_txn_t *txn = X(data);
    o_passthrough_reply(txn);
    return Q_SM_NEXT;
}

// 5
int retry_check(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    o_mac_keys_store(txn);
    if (txn->send_state == 3 && !txn->mac_resent) {
        txn->mac_resent = true;
        txn->send_state = 0;
        *next = PassthroughMAC::GeneratingMAC;
        return Q_SM_NEXT;
    }
    if (txn->send_state == 3) {
        tlog(O_LOG_WARN, txn, "Payment Server asked for new MAC keys again; not resending");
    }
    *next = PassthroughMAC::SettleStored;
    return Q_SM_NEXT;
}

} // namespace

Q_state_machine_t *o_create_state_machine_passthroughmac(void) {
    Q_state_machine_t *sm = machine("Passthrough MAC", PassthroughMAC::name, Q_SM_FLAG_FLOW);
    add_sub(sm, PassthroughMAC::CheckingDeviceLoad, "Checking device load",
            o_create_state_machine_device_load());
    add_sub(sm, PassthroughMAC::GeneratingMAC, "Generating MAC", o_create_state_machine_macgen(), mac_pre,
            must_succeed);
    Q_state_machine_t *cm = o_create_state_machine_cleanup_passthroughmac_reply();
    add_sub(sm, PassthroughMAC::SendPassthrough, "Sending transaction data",
            o_create_state_machine_cardsend(), nullptr, reply_post, cm);
    Q_state_machine_destroy(cm);
    add_sub(sm, PassthroughMAC::LoadingMACKeys, "Loading MAC keys", o_create_state_machine_loadkeys(),
            nullptr, must_succeed);
    add(sm, PassthroughMAC::CheckAutoRetry, "Checking if automatic retry is necessary", retry_check);
    // A void the server took of an uploaded standin's ttid.
    add_sub(sm, PassthroughMAC::SettleStored, "Deleting stored transaction response",
            o_create_state_machine_db_query(), stored_pre_settle_passthrough_void, stored_post_settle_void);
    return sm;
}
