// PIN entry on a PAX terminal: the PIN type picks the request, encrypted
// ("A28", answered with the PIN block and KSN by "A29") or in the clear
// ("A36", the security code, answered by "A37").
#include "pax/pax_int.h"

#include <string>

namespace {

using qd::kit::add;
using qd::kit::add_sub;

// The states of the PIN machine.
#define PAX_PIN_STATES(S)                                                                                    \
    S(PIN_TYPE, 1)                                                                                           \
    S(ENCRYPTED, 2)                                                                                          \
    S(UNENCRYPTED, 3)
// Asks the customer for a PIN or a security code and leaves it in the result under "pin", with
// "ksn" beside it for the encrypted kind. The Pin machine's first state checks the type and jumps
// to one of two sub-flows, whose end is also the machine's end. Payment start runs the encrypted
// sub-flow directly, without the type check, so that flow takes the account from the state table
// itself. Copies of the PIN are wiped before a process step returns.
Q_SM_STATES(pax_pin, PAX_PIN_STATES)
#undef PAX_PIN_STATES

constexpr uint64_t PIN_TIMEOUT_MS = 150000;
// Bounds the PIN block and the KSN alike. A longer value is refused, not cut, since part of either
// one is of no use.
constexpr size_t PIN_BLOCK_MAX = 32;
// Wider than the 32 characters that the request allows the customer to enter.
constexpr size_t CLEAR_PIN_MAX = 64;
// The message "ENTER SECURITY CODE".
constexpr int MSG_ENTER_SECURITY_CODE = 93;

// PIN types of the caller.
enum PinType : uint64_t { PIN_NONE = 0, PIN_DUKPT = 1, PIN_MASTER_SESSION = 2, PIN_SECCODE = 3 };

// The sub-flow's end is the flow's end.
int end_as_sub(void *, int sub_status, uint64_t *) {
    // Q_SM_DONE has to end the machine here: going on from ENCRYPTED would lead into UNENCRYPTED
    // and ask the customer a second time.
    return sub_status;
}

// False means that the field is absent. A field that is present but empty gives true, so callers
// test for empty text themselves.
bool read_field(Q_parser_t *p, std::string &out) {
    bool found = false;
    out = paxd::take_field(p, &found);
    return found;
}

// ---- type ----

int pin_type(void *d, uint64_t *next) {
    QD_t *h = paxd::dev(d);
    uint64_t type = paxd::get_uint(h, PAX_PIN_TYPE);
    switch (type) {
    case PIN_NONE:
        QD_dev_pax_set_result(h, QD_RESULT_INVALIDUSE, "Could not determine type of pin to request");
        return Q_SM_ERROR;
    case PIN_MASTER_SESSION:
        QD_dev_pax_set_result(h, QD_RESULT_INVALIDUSE, "Pin type 'MASTER SESSION' not supported");
        return Q_SM_ERROR;
    case PIN_DUKPT: {
        const char *account = Q_hash_multi_u64_get_str_direct(h->driver_state, PAX_PIN_ACCOUNT);
        // Checked before the request goes out, so that the caller learns about the missing account
        // without the customer being asked.
        if (account == nullptr || *account == '\0') {
            QD_dev_pax_set_result(h, QD_RESULT_INVALIDUSE, "Account required for this pin type");
            return Q_SM_ERROR;
        }
        *next = pax_pin::ENCRYPTED;
        return Q_SM_NEXT;
    }
    case PIN_SECCODE:
        *next = pax_pin::UNENCRYPTED;
        return Q_SM_NEXT;
    // Types without a case of their own are asked for encrypted, and without the account check;
    // enc_send then sends whatever account is stored, or an empty field.
    default:
        *next = pax_pin::ENCRYPTED;
        return Q_SM_NEXT;
    }
}

// ---- encrypted ----

int enc_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    const char *account = Q_hash_multi_u64_get_str_direct(h->driver_state, PAX_PIN_ACCOUNT);
    std::string data = account != nullptr ? account : "";
    // Account, "1" and "1" with a separator between them, then nine separators that stand for
    // empty fields. The count is part of the request's layout.
    data += std::string(1, PAX_FS) + "1" + std::string(1, PAX_FS) + "1" + std::string(9, PAX_FS);
    QD_dev_pax_send(h, "A28", data.data(), data.size(), PIN_TIMEOUT_MS);
    // The request text holds the account.
    paxd::wipe(data);
    return Q_SM_NEXT;
}

int enc_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A29");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    // Here a failed answer ends the flow at once, unlike the card read, whose failed answers may
    // still carry data worth keeping.
    if (!QD_dev_pax_process_generic_response(h, p, "PIN entry")) {
        Q_parser_destroy(p);
        return Q_SM_ERROR;
    }
    std::string pin, ksn;
    // The tests stop at the first failure, so the KSN is read only after a good PIN block, and the
    // error below names the field that was wrong. Nothing is put into the result unless both are
    // good.
    bool pin_ok = read_field(p, pin) && !pin.empty() && pin.size() <= PIN_BLOCK_MAX;
    bool ksn_ok = pin_ok && read_field(p, ksn) && !ksn.empty() && ksn.size() <= PIN_BLOCK_MAX;
    Q_parser_destroy(p);
    int status = Q_SM_DONE;
    if (!pin_ok) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not parse pin");
        status = Q_SM_ERROR;
    } else if (!ksn_ok) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not parse ksn");
        status = Q_SM_ERROR;
    } else {
        Q_hash_dict_insert(qd::result_dict(h), "pin", pin.c_str());
        Q_hash_dict_insert(qd::result_dict(h), "ksn", ksn.c_str());
    }
    paxd::wipe(pin);
    paxd::wipe(ksn);
    return status;
}

// ---- unencrypted ----

int unenc_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    const char *prompt = QD_msg_to_string(0, MSG_ENTER_SECURITY_CODE);
    // The numbers after the prompt ask for 1 to 32 characters.
    std::string data = paxd::fields({prompt != nullptr ? prompt : "", "1", "1", "32", "", "", "1"});
    QD_dev_pax_send(h, "A36", data.data(), data.size(), PIN_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int unenc_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A37");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    if (!QD_dev_pax_process_generic_response(h, p, "Unencrypted pin")) {
        Q_parser_destroy(p);
        return Q_SM_ERROR;
    }
    // Takes all that is left of the answer, not just one field, so a separator inside it would
    // become part of the text.
    std::string pin(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    int status = Q_SM_DONE;
    if (pin.empty() || pin.size() > CLEAR_PIN_MAX) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to read unencrypted pin");
        status = Q_SM_ERROR;
    } else {
        Q_hash_dict_insert(qd::result_dict(h), "pin", pin.c_str());
    }
    paxd::wipe(pin);
    return status;
}

} // namespace

extern "C" {

// Shared by the Pin machine and the PIN state of payment start. A caller that uses it directly
// must have stored PAX_PIN_ACCOUNT first.
Q_state_machine_t *QD_dev_pax_flow_pin_enc(void) {
    return paxd::request_flow("Pin - Encrypted", enc_send, enc_process);
}

Q_state_machine_t *QD_dev_pax_flow_pin_unenc(void) {
    return paxd::request_flow("Pin - Unencrypted", unenc_send, unenc_process);
}

Q_state_machine_t *QD_dev_pax_flow_pin(void) {
    Q_state_machine_t *m = paxd::machine("Pin", pax_pin::name);
    // pin_type sets next whenever it goes on, which is what lets UNENCRYPTED be reached without
    // passing through ENCRYPTED.
    add(m, pax_pin::PIN_TYPE, "Determining Pin type", pin_type);
    add_sub(m, pax_pin::ENCRYPTED, "Encrypted Pin", QD_dev_pax_flow_pin_enc(), nullptr, end_as_sub);
    add_sub(m, pax_pin::UNENCRYPTED, "Unencrypted Pin", QD_dev_pax_flow_pin_unenc(), nullptr, end_as_sub);
    return m;
}

} // extern "C"
