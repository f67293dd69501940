// The host's answer handed to VEGA (with the DF16 code list made from its
// authorisation response code, or "host not available" offline) and the
// end-of-transaction tags VEGA stops with: approved, declined or failed.
#include "tcpx/tcpx_int.h"

#include <telvar/tlv.h>

using namespace tcpxf;

namespace {

// The states of the EMV-complete machine.
#define TCPX_EMV_COMPLETE_STATES(S)                                                                          \
    S(HOST_RESPONSE, 2)                                                                                      \
    S(FINAL_TAGS, 3)                                                                                         \
    S(ACK, 4)                                                                                                \
    S(MESSAGE, 5)
// Finishes a transaction that VEGA has paused to go online. The host's answer, or a notice that
// there is none, is sent; ACK and MESSAGE then read VEGA's verdict, and FINAL_TAGS stores the
// card's closing tags and turns the verdict into a result. FINAL_TAGS is added before ACK but runs
// last, so the states around it steer by explicit jumps. TCPX_DECLINED carries a decline from the
// message to the tags step.
Q_SM_STATES(tcpx_emv_complete, TCPX_EMV_COMPLETE_STATES)
#undef TCPX_EMV_COMPLETE_STATES

constexpr uint64_t COMPLETE_MS = 10000;
constexpr uint8_t RC_HOST_NOT_AVAILABLE = 162;

} // namespace

namespace tcpx {

// The host data with DF16 appended when its 8A is two bytes: the six fixed
// codes, three picked by the host's code, then "04".
std::string host_data_with_df16(const std::string &host) {
    Q_hash_dict_t *set = Q_tlv_parse_tlv(host.c_str(), nullptr, 0, 0);
    const char *raw = set != nullptr ? Q_tlv_tag_get_data_raw(set, "8A") : nullptr;
    std::string arc_hex = raw != nullptr ? raw : "";
    Q_hash_dict_destroy(set);
    // Four hex digits are the two bytes of tag 8A, the authorisation response code. Host data
    // without such a tag is passed on unchanged.
    if (arc_hex.size() != 4) {
        return host;
    }
    std::string arc = from_hex(arc_hex);
    // These defaults stand unless the host's code replaces one of them. Code "51" falls to the
    // last branch and gives 00, 51, 01; code "10" gives 10, 05, 01; code "02" gives 00, 05, 02.
    std::string v1 = "00", v2 = "05", v3 = "01";
    if (arc == "00" || arc == "10" || arc == "11") {
        v1 = arc;
    } else if (arc == "01" || arc == "02") {
        v3 = arc;
    } else if (arc[0] == 'Y' || arc[0] == 'Z') {
        // the fixed codes stand
    } else {
        v2 = arc;
    }
    // The length 14 is hex for 20 bytes: twelve from the six fixed codes, six from the three
    // picked ones and two from "04". It must change with the list.
    return host + "DF1614" + to_hex("Y1Z1Y2Z2Y3Z3" + v1 + v2 + v3 + "04");
}

} // namespace tcpx

namespace {

// Both ways out send GO_ONLINE and then need the ACK state, so the jump is set up front; without
// it the machine would run FINAL_TAGS, the next state added.
int host_response(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    *next = tcpx_emv_complete::ACK;
    // Offline there is no host data to convert, so the code 162 goes out alone with no tags.
    if (key_bool(h, TCPX_OFFLINE)) {
        return QD_vega_send_emv(h, VEGA_SC_GO_ONLINE, RC_HOST_NOT_AVAILABLE, nullptr, 0, 0);
    }
    std::string host = key_str(h, TCPX_HOST_ICC);
    std::string with = tcpx::host_data_with_df16(host);
    std::string vega;
    if (!tcpx::vega_from_std(h, vega, with.c_str(), "emv complete (host)")) {
        QD_tcpx_log_error(h, QD_RESULT_GENERICFAIL,
                          "error reading tags returned in GO ONLINE response from host: %s", host.c_str());
        return Q_SM_ERROR;
    }
    return QD_vega_send_emv(h, VEGA_SC_GO_ONLINE, RC_OK, vega.data(), vega.size(), 0);
}

// The tags are stored before the decline is reported, so a declined transaction keeps its closing
// tags too. No tags at all is accepted, but tags that cannot be parsed are an error, even for an
// approval.
int final_tags(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int r = wait_flush(h);
    if (r != Q_SM_NEXT) {
        return r;
    }
    std::string tags;
    if (!vega_tags(h, "emv complete (card)", "error parsing TLV tag from EMV complete results", tags)) {
        return Q_SM_ERROR;
    }
    if (!tags.empty()) {
        QD_icc_set(h, tags.c_str(), true);
    }
    if (key_bool(h, TCPX_DECLINED)) {
        return fail(h, QD_RESULT_CARDDECLINE, "card declined");
    }
    return Q_SM_DONE;
}

int complete_ack(void *d, uint64_t *) {
    return vega_ack(dev(d), "send during EMV COMPLETE", COMPLETE_MS);
}

// Only a stop is expected at this point. Codes that stop_common recognises are settled there, and
// the switch sees the rest.
int complete_message(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint8_t scode = 0, rcode = 0;
    int r = vega_message(h, "receive response in EMV COMPLETE", scode, rcode, VegaLog::SCODE_NAME);
    if (r != Q_SM_NEXT) {
        return r;
    }
    stop_timer(h);
    if (scode != VEGA_SC_STOP_TRANSACTION) {
        return unexpected_scode(h, scode);
    }
    // VEGA has ended the transaction itself, so the clean-up that may follow must not send it
    // another stop.
    Q_hash_multi_u64_remove(st(h), TCPX_IN_EMV);
    if (stop_common(h, rcode, QD_RESULT_FAILURE_ICC, "error communicating with chip", false, &r)) {
        return r;
    }
    switch (rcode) {
    // A decline is only noted here and shares the path of codes 2 and 4, because its tags still
    // have to be read; final_tags raises the error afterwards.
    case 3:
        Q_hash_multi_u64_insert_bool(st(h), TCPX_DECLINED, true);
        [[fallthrough]];
    case 2:
    case 4:
        *next = tcpx_emv_complete::FINAL_TAGS;
        return Q_SM_NEXT;
    default:
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "EMV complete exited early (rcode 0x%02X)", rcode);
        return Q_SM_ERROR;
    }
}

} // namespace

extern "C" {

Q_state_machine_t *QD_tcpx_flow_emv_complete(void) {
    Q_state_machine_t *cm = emv_cancel_cleanup();
    Q_state_machine_t *m = machine("emv complete", tcpx_emv_complete::name, FLAGS);
    add(m, tcpx_emv_complete::HOST_RESPONSE, "sending host response to GO ONLINE", host_response, cm);
    add(m, tcpx_emv_complete::FINAL_TAGS, "handling end of transaction tags", final_tags);
    add(m, tcpx_emv_complete::ACK, "receiving ack to command sent to VEGA", complete_ack);
    add(m, tcpx_emv_complete::MESSAGE, "receiving message from VEGA", complete_message);
    Q_state_machine_destroy(cm);
    return m;
}

} // extern "C"
