// "MAC verify": the terminal checks the MAC of an approval with the session
// key.  An approval whose MAC is missing or does not verify is reversed
// ("MACFAILURE"); a decline is not verified at all.
#include "flows/mac/mac_util.h"

#include "flows/emv/flow_emv.h"

namespace {

#define MAC_VERIFY_STATES(S)                                                                                 \
    S(RequestVerify, 1)                                                                                      \
    S(AwaitVerify, 2)                                                                                        \
    S(ReadVerify, 3)                                                                                         \
    S(AttemptReversal, 4)
Q_SM_STATES(MacVerify, MAC_VERIFY_STATES)
#undef MAC_VERIFY_STATES

using namespace ordanel::flow;
using namespace ordanel::flow::mac;
using device::DevResult;

int to_reversal(o_txn_t *txn, uint64_t *next, int code, const char *text) {
    o_txn_set_result(txn, code, "%s", text);
    *next = MacVerify::AttemptReversal;
    return Q_SM_NEXT;
}

// 1
int verify_request(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (txn->outcome != O_OUTCOME_APPROVED || (!txn->mac_ms_required && !txn->mac_dukpt_required)) {
        return Q_SM_DONE;
    }
    if (loopback(txn)) {
        // The loopback processor's answer carries no MAC of the terminal's.
        return Q_SM_DONE;
    }
    uint32_t need = (txn->mac_ms_required ? QD_CAP_MAC : 0) | (txn->mac_dukpt_required ? QD_CAP_MACDUKPT : 0);
    if (txn->device == nullptr || (txn->device_caps & need) != need) {
        return to_reversal(txn, next, O_ERR_FAILURE2, "Device not capable of MAC verification");
    }
    if (txn->mac.empty()) {
        return to_reversal(txn, next, O_ERR_MAC_FAILURE, "MAC missing in response");
    }
    if (txn->mac_data.empty()) {
        return to_reversal(txn, next, O_ERR_MAC_FAILURE, "MAC data missing in response");
    }
    std::string decoded = decode(txn->mac_data);
    if (decoded.empty()) {
        return to_reversal(txn, next, O_ERR_MAC_FAILURE, "Failed to decode MAC data from response");
    }
    KeyPair keys(txn);
    QD_result_t rc = QD_dev_macverify(txn->device, keys.mac_key(), decoded.c_str(), txn->mac.c_str(),
                                      o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_MAC_FAILURE, "Request Failure - MAC Verify: %s", QD_result_to_str(rc));
        *next = MacVerify::AttemptReversal;
    }
    return Q_SM_NEXT;
}

// 3
int verify_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
        return Q_SM_DONE;
    // Only an approval is verified: a check the terminal cancelled or let
    // time out leaves it unverified, and it is reversed as one that failed
    // (ending here would answer CANCELED or TIMEOUT, "not charged", for an
    // approval that stands).  A clerk's cancel never reaches this state: it
    // resets the sale, whose clean-up reverses.
    case QD_RESULT_CANCEL:
        o_txn_set_result(txn, O_ERR_CANCELED, "Canceled");
        return Q_SM_NEXT;
    case QD_RESULT_TIMEOUT:
        o_txn_set_result(txn, O_ERR_TIMEOUT, "Timeout verifying transaction MAC");
        return Q_SM_NEXT;
    default: {
        std::string first = r.error();
        const char *err = r.get("error");
        o_txn_set_result(txn, O_ERR_MAC_FAILURE, "Failure Device - MAC Verify: (%s) %s", first.c_str(),
                         !Q_str_isempty(err) ? err : first.c_str());
        return Q_SM_NEXT;
    }
    }
}

} // namespace

Q_state_machine_t *o_create_state_machine_macverify(void) {
    const char *d = "Verifying MAC";
    Q_state_machine_t *sm = machine("MAC verify", MacVerify::name, Q_SM_FLAG_FLOW);
    add(sm, MacVerify::RequestVerify, d, verify_request);
    add(sm, MacVerify::AwaitVerify, d, device::wait_device);
    add(sm, MacVerify::ReadVerify, d, verify_result);
    add_sub(sm, MacVerify::AttemptReversal, O_STAGE_REVERSAL, "Attempting to reverse transaction",
            o_create_state_machine_reversal(), reverse_pre, reverse_post);
    return sm;
}
