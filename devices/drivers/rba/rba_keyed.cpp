// Keyed card entry on an RBA terminal: the transaction on the pole display,
// the terminal told which fields its own entry asks for, a reset, the
// account on the card-entry form, then the card verification value and the
// ZIP code as numeric prompts when the driver must ask for them itself.
#include "rba/rba_card.h"
#include "rba/rba_flows.h"
#include "rba/rba_prompt.h"

#include "messaging.h"

#include <openssl/crypto.h>

#include <string>

using namespace rbaf;

namespace {

// configure_send, cvv_pre, account_send and decode_account all branch on this one stored type, so
// the four must agree on what a value means. rsa_encryption in the load code sets it to 3 once a
// key package is in place.
uint32_t encryption(QD_t *h) {
    return QD_dev_rba_data(h)->encryption;
}

// The value is a bit mask: 1 asks for the expiry, 2 for the card verification value, 4 for the ZIP
// code. A mask of 5 therefore asks for expiry and ZIP. key_uint starts from 0, and a mask of 0
// leaves the account alone to be entered.
uint64_t verify(QD_t *h) {
    return key_uint(h, RBA_KEYED_VERIFY);
}

// Turns the order of the two halves round unless as_sent is set: "2512" is stored as "1225". Text
// that is not four characters long, or is "0000", stores nothing and reports nothing, so a caller
// that needs an expiry has to check the text before calling.
void put_expdate(QD_t *h, const std::string &yymm, bool as_sent = false) {
    if (yymm.size() == 4 && yymm != "0000") {
        result_set(h, "expdate", as_sent ? yymm : yymm.substr(2, 2) + yymm.substr(0, 2));
    }
}

// On-Guard SDE (type 6) keyed data has the TDESDUKPT layout.
bool is_sde(QD_t *h, uint32_t enc) {
    return enc == 6 && QD_dev_rba_dialect(h)->sde_encryption;
}

// ---- pole ----

// ---- configuring the terminal's entry ----

int configure_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t v = verify(h);
    bool exp = (v & 1) != 0, cv = (v & 2) != 0;
    char n;
    uint32_t enc = encryption(h);
    // This condition is repeated in cvv_pre and the two must change together. If they drift apart,
    // the customer is asked for the verification value twice or not at all.
    if (enc == 1 || enc == 3) {
        // The driver asks for the value itself: the terminal only takes the
        // account and, when asked, the expiry.
        n = exp ? '2' : '4';
    } else {
        // One digit carries both wishes: '1' for expiry and verification value, '2' for expiry
        // alone, '3' for the verification value alone, '4' for neither. A mask of 3 gives '1' here
        // but '2' in the branch above, where cvv_pre lets the driver ask later. The ZIP bit has no
        // part in the digit.
        n = exp && cv ? '1' : exp ? '2' : cv ? '3' : '4';
    }
    send(h, std::string("60.0007") + static_cast<char>(RBA_GS) + "0029" + static_cast<char>(RBA_GS) + n,
         RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int configure_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 60, body)) {
        return Q_SM_WAIT;
    }
    // '2' is the only status taken as success. An empty answer fails in the same way, and the test
    // for it has to come first because body[0] is read next.
    if (body.empty() || body[0] != '2') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not configure device for keyed entry");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

bool cvv_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    uint32_t enc = encryption(h);
    // Runs the CVV prompt just for the types where configure_send left the verification value out
    // of the terminal's own entry, and then only when bit 2 asks for it.
    return (enc == 1 || enc == 3) && (verify(h) & 2) != 0;
}

bool zip_pre(void *d, int *, uint64_t *) {
    // Does not look at the encryption type, because no digit sent by configure_send covers the ZIP
    // code: whenever it is wanted, the driver has to prompt for it.
    return (verify(dev(d)) & 4) != 0;
}

// ---- account ----

int account_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Type 4 uses a request of its own. account_reply accepts an answer under either id, so it
    // need not know which one was sent.
    std::string msg = encryption(h) == 4 ? "87." : "23.";
    msg += std::string(1, FS) + "VQCCOD.K3Z" + FS + "1" + FS + "H";
    send(h, msg, RBA_TIMEOUT_CARD);
    return Q_SM_NEXT;
}

// Returns false so that a decoder can set the failure result and leave in one statement. The text
// goes through "%s", which keeps a percent sign in a parser's message from being read as a format.
bool device_error(QD_t *h, const char *text) {
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "%s", text);
    return false;
}

// Reads unencrypted entry: the account is what stands before the first '^', and the expiry is the
// four characters after the first '=' that follows it. With "=2512" there, put_expdate stores
// "1225". The expiry is looked for, and required, only when bit 1 of the mask asked for it.
bool decode_none(QD_t *h, const std::string &data) {
    size_t caret = data.find('^');
    if (caret == std::string::npos || caret == 0) {
        return device_error(h, "Failed to parse account");
    }
    Wiped account{data.substr(0, caret)};
    result_set(h, "account", account.s);
    if ((verify(h) & 1) != 0) {
        size_t eq = data.find('=', caret);
        std::string yymm = eq == std::string::npos ? "" : data.substr(eq + 1, 4);
        if (yymm.size() != 4) {
            return device_error(h, "Failed to parse expdate");
        }
        put_expdate(h, yymm);
    }
    return true;
}

// Skips the first two characters and takes the masked data up to '^'. The encrypted data lies
// between the second FS after that caret and the next ':', and the rest of the text is the id.
// Each search starts from the previous hit and a miss is carried along as npos, so the single test
// on colon covers all three.
bool decode_ferrolatch(QD_t *h, const std::string &data) {
    size_t caret = data.find('^', 2);
    if (data.size() < 2 || caret == std::string::npos) {
        return device_error(h, "Failed to parse encrypted data");
    }
    result_set(h, "e_datafieldmasked", data.substr(2, caret - 2));
    size_t f1 = data.find(FS, caret);
    size_t f2 = f1 == std::string::npos ? f1 : data.find(FS, f1 + 1);
    size_t colon = f2 == std::string::npos ? f2 : data.find(':', f2 + 1);
    if (colon == std::string::npos) {
        return device_error(h, "Failed to parse encrypted data");
    }
    result_set(h, "e_datafield", data.substr(f2 + 1, colon - f2 - 1));
    std::string id = data.substr(colon + 1);
    if (id.empty()) {
        return device_error(h, "Failed to parse encrypted data id");
    }
    result_set(h, "e_id", "Ferrolatch|" + id);
    uint64_t v = verify(h);
    // Names the fields inside the encrypted data from the same mask that configure_send used to
    // choose the prompts. A mask of 3 gives "account|expdate|cv".
    result_set(h, "e_datafieldfmt",
               std::string("account|") + ((v & 1) != 0 ? "expdate|" : "") + ((v & 2) != 0 ? "cv" : ""));
    return true;
}

// Expects two leading characters, the masked account up to '^', an expiry after '=', then FS and
// the encrypted data up to ':'. The id starts after one further ':', so "FS DATA:x:ID" gives DATA
// and ID, and x is dropped. The expiry is required here whatever the mask says.
bool decode_transarmor(QD_t *h, const std::string &data) {
    size_t caret = data.size() >= 2 ? data.find('^', 2) : std::string::npos;
    if (caret == std::string::npos) {
        return device_error(h, "Failed to parse masked account");
    }
    Wiped masked{data.substr(2, caret - 2)};
    size_t eq = data.find('=', caret);
    std::string yymm = eq == std::string::npos ? "" : data.substr(eq + 1, 4);
    if (yymm.size() != 4) {
        return device_error(h, "Failed to parse expdate");
    }
    put_expdate(h, yymm);
    // eq is a real position at this point: without a '=' yymm would be empty and the function
    // would have returned already.
    size_t fs = data.find(FS, eq);
    size_t colon = fs == std::string::npos ? fs : data.find(':', fs + 1);
    if (colon == std::string::npos) {
        return device_error(h, "Failed to parse encrypted data");
    }
    // The masked account and the encrypted data travel as one value joined by '|', unlike the
    // other decoders, which store them under separate keys.
    result_set(h, "e_account", masked.s + "|" + data.substr(fs + 1, colon - fs - 1));
    size_t c2 = data.find(':', colon + 1);
    // The second half of the test rejects a colon that ends the data, which would otherwise yield
    // an id with nothing after the bar.
    if (c2 == std::string::npos || c2 + 1 >= data.size()) {
        return device_error(h, "Failed to parse encrypted data");
    }
    result_set(h, "e_id", "TransArmor|" + data.substr(c2 + 1));
    return true;
}

// Splits at the first FS. The part before it holds the masked account, from the third character up
// to '^', and the expiry after the next '^'. The part after it holds the id and the encrypted
// data. The sde flag changes two things: the expiry is kept in the order it came, and the format
// text names the keyed fields.
bool decode_tdesdukpt(QD_t *h, const std::string &data, bool sde) {
    size_t fs = data.find(FS);
    std::string first = data.substr(0, fs);
    size_t caret = first.size() >= 2 ? first.find('^', 2) : std::string::npos;
    // A caret at position 2 means that nothing stands between the two leading characters and the
    // caret, so an empty masked account is refused along with a missing one.
    if (caret == std::string::npos || caret == 2) {
        return device_error(h, "Masked data missing");
    }
    result_set(h, "e_datafieldmasked", first.substr(2, caret - 2));
    size_t c2 = first.find('^', caret + 1);
    std::string yymm = c2 == std::string::npos ? "" : first.substr(c2 + 1, 4);
    if (yymm.empty()) {
        return device_error(h, "expdate missing");
    }
    // The SDE terminal sends the expiry as the host wants it.
    put_expdate(h, yymm, sde);
    if (fs == std::string::npos) {
        return device_error(h, "Failed to parse encrypted data");
    }
    std::string second = data.substr(fs + 1);
    size_t colon = second.find(':');
    if (colon == std::string::npos) {
        return device_error(h, "Failed to parse encrypted data");
    }
    result_set(h, "e_id", "Ferrolatch|" + second.substr(0, colon));
    size_t at = colon;
    // Steps over three more colons after the one that ended the id, so the data begins after the
    // fourth. In "K:a:b:c:DATA" the id is K and the data is DATA. Fewer colons leave at as npos,
    // which is reported below.
    for (int i = 0; i < 3 && at != std::string::npos; ++i) {
        at = second.find(':', at + 1);
    }
    if (at == std::string::npos) {
        return device_error(h, "Failed to parse encrypted data");
    }
    result_set(h, "e_datafield", second.substr(at + 1));
    result_set(h, "e_datafieldfmt", sde ? "account|expdate|cvv2" : "ingenico_track");
    return true;
}

bool decode_account(QD_t *h, std::string data) {
    uint32_t enc = encryption(h);
    // A terminal that knows the SDE type names its encryption exactly: a
    // type it does not know fails below whatever the data.
    bool known = enc <= 5 || is_sde(h, enc) || !QD_dev_rba_dialect(h)->sde_encryption;
    // A terminal set to encrypt may still return plain entry. For the types other than 1 and 4,
    // data that does not begin with '%' loses its first character and is read by decode_none. Only
    // the local enc changes, so cvv_pre still goes by the stored type, as configure_send did.
    if (enc != 1 && enc != 4 && known && !data.empty() && data[0] != '%') {
        data.erase(0, 1);
        enc = 1;
    }
    Wiped held{data};
    // Comes after the character was removed above, so it catches data of one character as well as
    // an answer that held none.
    if (data.empty()) {
        return device_error(h, "No account data present: Empty");
    }
    switch (enc) {
    case 1:
        return decode_none(h, data);
    case 2:
        return decode_ferrolatch(h, data);
    case 3:
        return decode_transarmor(h, data);
    case 4: {
        char err[256] = "";
        Q_parser_t *p = Q_parser_create_data(data.data(), data.size());
        bool ok = QD_dev_rba_parse_enc_onguard(h, p, false, err, sizeof err);
        Q_parser_destroy(p);
        return ok || device_error(h, err);
    }
    case 5:
        return decode_tdesdukpt(h, data, false);
    case 6:
        // Type 6 has a decoder only where the dialect has SDE encryption; elsewhere it ends in the
        // same failure as an unknown type.
        if (is_sde(h, enc)) {
            return decode_tdesdukpt(h, data, true);
        }
        [[fallthrough]];
    default:
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "track encryption failure (%d)",
                              static_cast<int>(enc));
        return false;
    }
}

// Works through the waiting messages until one is the card entry, and returns Q_SM_WAIT when none
// is. A good entry starts with status '0' and mode 'H'; the rest goes to decode_account, whose
// result decides between done and error.
int account_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    while (QD_messaging_has_read_messages(h)) {
        int64_t id = -1;
        Q_parser_t *p = QD_dev_rba_get_message(h, &id, nullptr);
        if (p == nullptr) {
            continue;
        }
        Wiped body{std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p))};
        Q_parser_destroy(p);
        if (id != 23 && id != 87) {
            // A late answer of an earlier request (a "00." of the reset) is
            // not the customer's entry: the entry is still awaited.
            QD_dev_log(h, QD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)", "",
                       static_cast<long long>(id), body.s.size());
            continue;
        }
        // Stopped only once the awaited answer is here: a stray message must leave the timer
        // running, or a customer who enters nothing would no longer time out.
        stop_timer(h);
        if (body.s.empty()) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
            return Q_SM_ERROR;
        }
        switch (body.s[0]) {
        case '0':
            break;
        case '1':
            QD_dev_rba_set_result(h, QD_RESULT_BADREAD, "Bad read");
            return Q_SM_ERROR;
        case '2':
            QD_dev_rba_set_result(h, QD_RESULT_CANCEL, "Canceled");
            return Q_SM_ERROR;
        case '7':
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Encryption failed");
            return Q_SM_ERROR;
        case '9':
            QD_dev_rba_set_result(h, QD_RESULT_DECLINE, "Declined");
            return Q_SM_ERROR;
        case '3':
        case '4':
        case '5':
        case '6':
        case '8':
            QD_dev_log(h, QD_LOG_WARN, "Unsupported response (%lld) returned",
                       static_cast<long long>(body.s[0] - '0'));
            QD_dev_rba_set_result(h, QD_RESULT_DECLINE, "Declined");
            return Q_SM_ERROR;
        default:
            QD_dev_rba_set_result(h, QD_RESULT_DECLINE, "Declined");
            return Q_SM_ERROR;
        }
        if (body.s.size() < 2) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not parse card entry mode");
            return Q_SM_ERROR;
        }
        // 'H' is the last thing account_send puts in the request, and only an answer given in that
        // mode has the layout the decoders read.
        if (body.s[1] != 'H') {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported entry mode (%c) returned",
                                  body.s[1]);
            return Q_SM_ERROR;
        }
        // With just the status and the mode in the body, substr(2) is an empty string, not an
        // error, and decode_account reports the missing data.
        return decode_account(h, body.s.substr(2)) ? Q_SM_DONE : Q_SM_ERROR;
    }
    return Q_SM_WAIT;
}

// ---- CVV and ZIP ----

int cvv_send(void *d, uint64_t *) {
    send(dev(d), std::string("21.00304155") + FS + "%z%m3%M4", RBA_TIMEOUT_CARD);
    return Q_SM_NEXT;
}

int zip_send(void *d, uint64_t *) {
    send(dev(d), std::string("21.00509249") + FS + "%z%m5%M9", RBA_TIMEOUT_CARD);
    return Q_SM_NEXT;
}

// Shared end of the CVV and ZIP prompts. The first character is the status, '0' for entered and
// '1' for cancelled, and the rest is the value: "090210" stores "90210" under key. The text in
// missing is the failure shown when the value is empty or longer than max.
int keyed_value_reply(QD_t *h, const char *key, size_t max, const char *missing) {
    std::string body;
    if (!reply(h, 21, body)) {
        return Q_SM_WAIT;
    }
    Wiped held{body};
    if (body.empty()) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not parse input response");
        return Q_SM_ERROR;
    }
    if (body[0] == '1') {
        QD_dev_rba_set_result(h, QD_RESULT_CANCEL, "Canceled");
        return Q_SM_ERROR;
    }
    if (body[0] != '0') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Bad response (%c)", body[0]);
        return Q_SM_ERROR;
    }
    std::string v = body.substr(1);
    if (v.empty() || v.size() > max) {
        // The value is wiped on this way out as well as after it was stored, since a rejected
        // entry may still be customer data.
        OPENSSL_cleanse(v.data(), v.size());
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "%s", missing);
        return Q_SM_ERROR;
    }
    result_set(h, key, v);
    OPENSSL_cleanse(v.data(), v.size());
    return Q_SM_NEXT;
}

int cvv_reply(void *d, uint64_t *) {
    // npos as the limit means no length is refused here; only an empty value fails.
    return keyed_value_reply(dev(d), "cv", std::string::npos, "Could not determine cv");
}

int zip_reply(void *d, uint64_t *) {
    return keyed_value_reply(dev(d), "zip", 15, "Could not determine zipcode");
}

// The states of the keyed-payment machine.
#define RBA_KEYED_PAYMENT_STATES(S)                                                                          \
    S(CONFIGURE, 2)                                                                                          \
    S(CONFIGURE_REPLY, 3)                                                                                    \
    S(RESET, 4)                                                                                              \
    S(POLE, 5)                                                                                               \
    S(ACCOUNT, 6)                                                                                            \
    S(CVV, 7)                                                                                                \
    S(ZIP, 8)
// The ids run from CONFIGURE at 2 to ZIP at 8 and do not follow the order in which the states are
// added: by id alone POLE would be the fourth step, yet it is added first.
Q_SM_STATES(rba_keyed_payment, RBA_KEYED_PAYMENT_STATES)
#undef RBA_KEYED_PAYMENT_STATES

} // namespace

extern "C" {

Q_state_machine_t *QD_dev_rba_flow_keyed_account(void) {
    Q_state_machine_t *m = machine("Keyed account", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", account_send);
    add(m, rba_request::REPLY, "Processing response", account_reply);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_keyed_cvv(void) {
    Q_state_machine_t *m = machine("Keyed CVV", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", cvv_send);
    add(m, rba_request::REPLY, "Processing response", cvv_reply);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_keyed_zip(void) {
    Q_state_machine_t *m = machine("Keyed ZIP", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", zip_send);
    add(m, rba_request::REPLY, "Processing response", zip_reply);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_payment_keyed(void) {
    Q_state_machine_t *m = machine("Keyed Payment", rba_keyed_payment::name, FLAGS);
    add_sub(m, rba_keyed_payment::POLE, "Setting pole display message", QD_dev_rba_flow_set_pole_line(),
            QD_dev_rba_pole_once_pre, nullptr);
    add(m, rba_keyed_payment::CONFIGURE, "Configuring prompt", configure_send);
    add(m, rba_keyed_payment::CONFIGURE_REPLY, "Processing response", configure_reply);
    // The reset stands between the configuration and the account request, and its late "00."
    // answers are the ones account_reply skips.
    add_sub(m, rba_keyed_payment::RESET, "Issuing reset", QD_dev_rba_flow_reset(), nullptr, nullptr);
    add_sub(m, rba_keyed_payment::ACCOUNT, "Requesting account", QD_dev_rba_flow_keyed_account(), nullptr,
            nullptr);
    add_sub(m, rba_keyed_payment::CVV, "Requesting CVV", QD_dev_rba_flow_keyed_cvv(), cvv_pre, nullptr);
    add_sub(m, rba_keyed_payment::ZIP, "Requesting ZIP", QD_dev_rba_flow_keyed_zip(), zip_pre, nullptr);
    return m;
}

} // extern "C"
