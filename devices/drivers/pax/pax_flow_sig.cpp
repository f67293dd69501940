// Signature capture on a PAX terminal: the customer signs after "A56", the
// host then fetches the signature text in pieces with "A08" (by offset)
// until it has the total the terminal named or the closing "~", and turns it
// into a TIFF image, result "image", that names this program in its
// description.
#include "pax/pax_int.h"

#include <cstdlib>
#include <string>

namespace {

using qd::kit::add;

// The states of the signature machine.
#define PAX_SIGNATURE_STATES(S)                                                                              \
    S(SEND, 1)                                                                                               \
    S(PROCESS, 2)                                                                                            \
    S(DATA_START, 3)                                                                                         \
    S(DATA_SEND, 4)                                                                                          \
    S(DATA_PROCESS, 5)                                                                                       \
    S(FINALIZE, 6)
Q_SM_STATES(pax_signature, PAX_SIGNATURE_STATES)
#undef PAX_SIGNATURE_STATES

constexpr uint64_t SIGN_TIMEOUT_MS = 600000;
constexpr size_t TITLE_MAX = 32;
// The message "PLEASE SIGN".
constexpr int MSG_PLEASE_SIGN = 96;
const char *const CONVERSION_FAILED = "signature entry failed: error during TIFF conversion";

std::string sig_text(QD_t *h) {
    const char *t = Q_hash_multi_u64_get_str_direct(paxd::st(h), PAX_SIG_DATA);
    return t != nullptr ? t : "";
}

int fail(QD_t *h) {
    QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "%s", CONVERSION_FAILED);
    return Q_SM_ERROR;
}

int sign_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    const char *title = QD_msg_to_string(0, MSG_PLEASE_SIGN);
    std::string data = std::string(title != nullptr ? title : "").substr(0, TITLE_MAX);
    data += std::string(14, static_cast<char>(PAX_FS)) + "1" + static_cast<char>(PAX_FS) + "0";
    QD_dev_pax_send(h, "A56", data.data(), data.size(), SIGN_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int sign_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A57");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    bool ok = QD_dev_pax_process_generic_response(h, p, "Request Signature");
    Q_parser_destroy(p);
    return ok ? Q_SM_NEXT : Q_SM_ERROR;
}

int data_start(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_SIG_OFFSET, 0);
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_SIG_TOTAL, 0);
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_SIG_DATA, "");
    return Q_SM_NEXT;
}

int data_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    std::string data = std::to_string(paxd::get_uint(h, PAX_SIG_OFFSET)) + static_cast<char>(PAX_FS);
    QD_dev_pax_send(h, "A08", data.data(), data.size(), PAX_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int data_process(void *d, uint64_t *next) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A09");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    if (!QD_dev_pax_process_generic_response(h, p, "Signature Data")) {
        Q_parser_destroy(p);
        return Q_SM_ERROR;
    }
    uint64_t total = paxd::get_uint(h, PAX_SIG_TOTAL);
    std::string first = paxd::take_field(p, nullptr);
    if (total == 0) {
        total = std::strtoull(first.c_str(), nullptr, 10);
        Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_SIG_TOTAL, total);
    }
    paxd::take_field(p, nullptr);
    std::string got(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    std::string text = sig_text(h) + got;
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_SIG_DATA, text.c_str());
    if (total == 0 || (!text.empty() && text.back() == '~')) {
        return Q_SM_NEXT;
    }
    uint64_t offset = paxd::get_uint(h, PAX_SIG_OFFSET) + got.size();
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_SIG_OFFSET, offset);
    if (offset >= total) {
        return Q_SM_NEXT;
    }
    // Asking again from the same offset would bring the same nothing.
    if (got.empty()) {
        QD_dev_log(h, QD_LOG_WARN, "signature data stopped at %llu of %llu bytes",
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(total));
        return fail(h);
    }
    *next = pax_signature::DATA_SEND;
    return Q_SM_NEXT;
}

int finalize_signature(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    QD_pax_sigcap_t *sig = QD_pax_sigcap_create(sig_text(h).c_str());
    if (sig == nullptr) {
        return fail(h);
    }
    Q_buf_t *image = Q_buf_create(0);
    bool ok = image != nullptr &&
              QD_sigcap_write_buf(image, QD_SIGCAP_FORMAT_TIFF, QD_SIGCAP_ENCODING_BASE64,
                                  QD_pax_sigcap_aspect(sig), QD_pax_sigcap_stroke(sig), QD_pax_sig_seg_cb,
                                  QD_product_desc(), QD_pax_sigcap_segments(sig));
    QD_pax_sigcap_destroy(sig);
    if (ok) {
        Q_hash_dict_insert(qd::result_dict(h), "image", Q_buf_str(image));
    }
    Q_buf_destroy(image);
    return ok ? Q_SM_DONE : fail(h);
}

} // namespace

extern "C" {

Q_state_machine_t *QD_dev_pax_flow_signature(void) {
    Q_state_machine_t *m = paxd::machine("Signature", pax_signature::name);
    add(m, pax_signature::SEND, "Requesting signature from customer", sign_send);
    add(m, pax_signature::PROCESS, "Requesting signature from customer", sign_process);
    add(m, pax_signature::DATA_START, "Getting signature image", data_start);
    add(m, pax_signature::DATA_SEND, "Getting signature image", data_send);
    add(m, pax_signature::DATA_PROCESS, "Getting signature image", data_process);
    add(m, pax_signature::FINALIZE, "Finalizing signature image", finalize_signature);
    return m;
}

} // extern "C"
