// "MAC generate": before a MACed request goes out, the payment server gives
// the MAC data and a sequence id, and the terminal MACs the data with its
// session key.  The MAC and its KSN go with the request in the card data.
#include "flows/mac/mac_util.h"

#include "comm/comm_quorvan.h"
#include "flows/flows.h"

namespace {

// AskDevice only waits: the request to the terminal is already started at the end of
// ReadParameters, and ReadMac picks up its result.
#define MAC_GEN_STATES(S)                                                                                    \
    S(BuildRequest, 1)                                                                                       \
    S(SendRequest, 2)                                                                                        \
    S(ReadParameters, 3)                                                                                     \
    S(AskDevice, 4)                                                                                          \
    S(ReadMac, 5)
Q_SM_STATES(MacGen, MAC_GEN_STATES)
#undef MAC_GEN_STATES

using namespace ordanel::flow;
using namespace ordanel::flow::mac;
using device::DevResult;

// Every bit asked for must be present. With QD_CAP_MAC and QD_CAP_MACDUKPT both asked for, a
// terminal that has just one of them fails, as does a transaction without a device.
bool caps(const o_txn_t *txn, uint32_t bits) {
    return txn->device != nullptr && (txn->device_caps & bits) == bits;
}

int not_capable(o_txn_t *txn) {
    o_txn_set_result(txn, O_ERR_ACTION_NOT_SUPPORTED, "Device not capable of MAC generation");
    return Q_SM_ERROR;
}

// 1: who MACs, and the request for the MAC parameters.
int prepare(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Nothing to MAC: the flow ends done, without a sequence id or a MAC, and the sale goes on.
    if (!txn->mac_ms_required && !txn->mac_dukpt_required) {
        return Q_SM_DONE;
    }
    // Both kinds can be required at once: the passthrough's mac_pre sets both flags for a merchant
    // that has both features, and the terminal must then support both.
    uint32_t need = 0;
    if (txn->mac_ms_required) {
        need |= QD_CAP_MAC;
    }
    if (txn->mac_dukpt_required) {
        need |= QD_CAP_MACDUKPT;
    }
    if (!caps(txn, need)) {
        return not_capable(txn);
    }
    o_txn_load_card_data_into_quorvan_req(txn);
    o_txn_load_req_data_into_quorvan_req(txn);
    // The caller's action moves into "interacmac", and "action" names the parameter request
    // instead: a "sale" goes out as action "interacmac" with interacmac "sale". These fields are
    // set after the two loads so that they are the last values written.
    const char *action = Q_hash_dict_get(txn->request, "action");
    std::string own = action != nullptr ? action : "";
    req_set(txn, "action", "interacmac");
    if ((txn->device_caps & QD_CAP_ENHANCED_MAC) != 0) {
        req_set(txn, "interacmac_type", "enhanced");
    }
    req_set(txn, "interacmac", own.c_str());
    return Q_SM_NEXT;
}

// For an answer that arrived but lacks something the MAC needs, as opposed to a connection that
// failed.
int data_mismatch(o_txn_t *txn, const char *text) {
    o_txn_set_result(txn, O_ERR_QUORVAN_DATA_MISMATCH, "%s", text);
    return Q_SM_ERROR;
}

// 3: the MAC parameters go to the terminal.
int parameters(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL) {
        const char *v = resp(txn, "verbiage");
        o_txn_set_result(txn, O_ERR_QUORVAN_CONNFAIL, "%s", !Q_str_isempty(v) ? v : "Connection failure");
        return Q_SM_ERROR;
    }
    // The id is required before the terminal is asked, because the MACed request must carry it
    // back to the server; "Card send" adds it from mac_sequenceid.
    const char *seq = resp(txn, "sequenceid");
    if (Q_str_isempty(seq)) {
        return data_mismatch(txn, "Did not receive sequenceid with MAC data");
    }
    txn->mac_sequenceid = seq;
    std::string macdata;
    bool enhanced = false;
    const char *e = resp(txn, "enhanced_macdata");
    const char *m = resp(txn, "macdata");
    // Enhanced data wins when both forms are present and goes to the terminal as received; plain
    // macdata is decoded first. An empty decode counts as a failure, so the terminal is never
    // asked to MAC nothing.
    if (!Q_str_isempty(e)) {
        macdata = e;
        enhanced = true;
    } else if (!Q_str_isempty(m)) {
        macdata = decode(m);
        if (macdata.empty()) {
            return data_mismatch(txn, "Failed to decode MAC data");
        }
    } else {
        return data_mismatch(txn, "Failed to retrieve MAC data");
    }
    // The keys are looked up on each run, so a request MACed again after a key load uses the pair
    // that is current by then.
    KeyPair keys(txn);
    QD_result_t rc =
        QD_dev_macgen(txn->device, keys.mac_key(), macdata.c_str(), enhanced, o_devices_event_done, txn);
    // Success here means only that the terminal took the request. The MAC itself arrives through
    // o_devices_event_done, so a refusal has to end the flow now, before the wait.
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_MAC_FAILURE, "Request Failure - MAC generation: %s",
                         QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// 5: the terminal's MAC.
int mac_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (loopback(txn)) {
        // The loopback processor takes fixed values whatever the terminal
        // answered: its MAC is never checked on the way back.
        set_card(txn, "mac", "E87B142C");
        set_card(txn, "mac_ksn", "12345678901234567890");
        return Q_SM_NEXT;
    }
    switch (r.code) {
    case QD_RESULT_SUCCESS: {
        const char *mac = r.get("mac");
        set_card(txn, "mac", mac != nullptr ? mac : "");
        const char *ksn = r.get("mac_ksn");
        // A KSN belongs to DUKPT; when the terminal gives none, the field is left untouched
        // instead of being set to empty.
        if (!Q_str_isempty(ksn)) {
            set_card(txn, "mac_ksn", ksn);
        }
        return Q_SM_NEXT;
    }
    // Cancel and timeout keep result codes of their own, so the caller can tell them from a MAC
    // that failed.
    case QD_RESULT_CANCEL:
        o_txn_set_result(txn, O_ERR_CANCELED, "Canceled");
        return Q_SM_ERROR;
    case QD_RESULT_TIMEOUT:
        o_txn_set_result(txn, O_ERR_TIMEOUT, "Timeout during transaction MAC generation");
        return Q_SM_ERROR;
    default: {
        std::string first = r.error();
        const char *err = r.get("error");
        // The terminal's detail follows its error in brackets; without a detail the error is
        // repeated, so "X" reads "(X) X".
        o_txn_set_result(txn, O_ERR_MAC_FAILURE, "Failure - MAC generation: (%s) %s", first.c_str(),
                         !Q_str_isempty(err) ? err : first.c_str());
        return Q_SM_ERROR;
    }
    }
}

} // namespace

Q_state_machine_t *o_create_state_machine_macgen(void) {
    Q_state_machine_t *sm = machine("MAC generate", MacGen::name, Q_SM_FLAG_FLOW);
    const char *req = "Requesting MAC parameters";
    add(sm, MacGen::BuildRequest, req, prepare);
    // This exchange only fetches parameters; the caller's real request is sent later by another
    // flow, once the MAC is in the card data.
    add_sub(sm, MacGen::SendRequest, req, o_create_state_machine_quorvan_aside());
    add(sm, MacGen::ReadParameters, "Processing MAC parameters in response", parameters);
    add(sm, MacGen::AskDevice, "MACing data", device::wait_device);
    add(sm, MacGen::ReadMac, "MACing data", mac_result);
    return sm;
}
