// The completion of a chip payment on a PAX terminal: the host's answer
// ("A42": the decision, the authorisation response code and the issuer's
// authentication data and scripts) and the card's last word ("A43").
#include "pax/pax_int.h"

#include <corlane/codec.h>
#include <corlane/text.h>
#include <telvar/tlv.h>

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr uint64_t COMPLETE_TIMEOUT_MS = 150000;

// Decisions of the request and the answer.
enum Decision : uint64_t { APPROVED = 0, DECLINED = 1, UNABLE_ONLINE = 2, PARTIAL_EMV = 3 };

struct SetFree {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};

// The TLV text of one tag of the set, or "" when it is absent.
std::string raw_tag(const Q_hash_dict_t *set, const char *tag) {
    if (set == nullptr) {
        return "";
    }
    std::string pattern = std::string(tag) + "!";
    char *t = Q_tlv_output_tlv_pattern(pattern.c_str(), set, nullptr, 0);
    std::string out = t != nullptr ? t : "";
    Q_free(t);
    return out;
}

// Tag 8A's value as text ("3030" is "00"); "" when absent or not text.
std::string response_code(const Q_hash_dict_t *set) {
    const char *hex = set != nullptr ? Q_tlv_tag_get_data_raw(set, "8A") : nullptr;
    std::string code;
    if (hex == nullptr) {
        return code;
    }
    size_t len = 0;
    char *bytes = static_cast<char *>(Q_bincodec_decode_alloc(Q_BINCODEC_HEX, hex, std::strlen(hex), &len));
    if (bytes != nullptr) {
        code.assign(bytes, len);
    }
    Q_free(bytes);
    return code;
}

int complete_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    const bool partial = QD_pax_is_partial_emv(static_cast<int>(paxd::get_uint(h, PAX_TRANTYPE)));
    const char *host = Q_hash_multi_u64_get_str_direct(paxd::st(h), PAX_HOST_ICC);
    std::unique_ptr<Q_hash_dict_t, SetFree> set(Q_tlv_parse_tlv(
        host != nullptr ? host : "", nullptr, 0, Q_TLV_PARSE_KEEP_TEMPLATES | Q_TLV_PARSE_SECRET));
    if (host != nullptr && *host != '\0' && set == nullptr) {
        QD_dev_log(h, QD_LOG_WARN, "host chip data could not be read: sent without it");
    }
    std::string code = response_code(set.get());
    if (code.empty()) {
        code = "00";
    }
    uint64_t decision = APPROVED;
    if (partial) {
        decision = PARTIAL_EMV;
    } else if (paxd::get_bool(h, PAX_QUICK_REMOVE) || code == "00" || code == "10") {
        decision = APPROVED;
    } else if (paxd::get_bool(h, PAX_HOST_OFFLINE)) {
        decision = UNABLE_ONLINE;
    } else {
        decision = DECLINED;
    }
    std::string data =
        paxd::fields({std::to_string(decision), partial ? std::string() : code, "", raw_tag(set.get(), "91"),
                      raw_tag(set.get(), "71"), raw_tag(set.get(), "72"), "", "", "1"});
    QD_dev_pax_send(h, "A42", data.data(), data.size(), COMPLETE_TIMEOUT_MS);
    OPENSSL_cleanse(data.data(), data.size());
    return Q_SM_NEXT;
}

int complete_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A43");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    // The card's final chip data follow the decision whatever the answer's
    // code: a declined completion still carries its cryptogram and TVR.
    bool ok = QD_dev_pax_process_generic_response(h, p, "Payment complete");
    bool found = false;
    std::string field = paxd::take_field(p, &found);
    uint64_t decision = 0;
    bool readable = Q_str_to_uint64(field.c_str(), &decision);
    if (ok && !readable) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not determine authorization result");
        Q_parser_destroy(p);
        return Q_SM_ERROR;
    }
    if (readable) {
        std::string icc = paxd::take_field(p, nullptr);
        if (!icc.empty()) {
            QD_icc_set(h, icc.c_str(), true);
            QD_dev_log_tlv_str(h, QD_LOG_DETAIL, icc.c_str());
        }
        OPENSSL_cleanse(icc.data(), icc.size());
    }
    Q_parser_destroy(p);
    // A failed answer keeps the code and text it set.
    if (!ok) {
        return Q_SM_ERROR;
    }
    if (decision != APPROVED && decision != UNABLE_ONLINE) {
        QD_dev_pax_set_result(h, QD_RESULT_CARDDECLINE, "Declined by card");
        return Q_SM_ERROR;
    }
    return Q_SM_DONE;
}

} // namespace

extern "C" {

bool QD_pax_is_partial_emv(int trantype) {
    return trantype >= QD_TRANTYPE_ACTIVATION && trantype <= QD_TRANTYPE_NONFINANCIAL;
}

Q_state_machine_t *QD_dev_pax_flow_payment_complete(void) {
    return paxd::request_flow("Payment Complete", complete_send, complete_process);
}

} // extern "C"
