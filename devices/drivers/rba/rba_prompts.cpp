// Customer prompts of the RBA driver: PIN entry (encrypted or a clear
// security code), numeric and alpha input, yes/no confirmation and list
// selection.  Each is one request and one reply under the op timer.
#include "rba/rba_card.h"
#include "rba/rba_flows.h"
#include "rba/rba_prompt.h"

#include "messaging.h"

#include <corlane/text.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace rbaf {

void result_set(QD_t *h, const char *key, const std::string &value) {
    Q_hash_dict_insert(qd::result_dict(h), key, value.c_str());
}

std::string display_text(QD_t *h, int id) {
    const char *t = QD_msg_to_string_dev(h, id);
    return t != nullptr ? t : "";
}

std::string prompt_type_amount(QD_t *h) {
    char *t = QD_dev_rba_gen_type_amount_message(h);
    // Copied before Q_free releases the buffer, which is owned here; a null result becomes an
    // empty line.
    std::string text = t != nullptr ? t : "";
    Q_free(t);
    return text;
}

bool prompt_pole_pre(void *d, int *status, uint64_t *) {
    // With no pole message to show, false and Q_SM_NEXT let the machine go on past the pole step,
    // so the prompt itself still follows.
    if (!QD_dev_rba_gen_pole_message(dev(d))) {
        *status = Q_SM_NEXT;
        return false;
    }
    return true;
}

} // namespace rbaf

using namespace rbaf;

namespace {

// The states of the PIN machine.
#define RBA_PIN_STATES(S)                                                                                    \
    S(PIN_TYPE, 1)                                                                                           \
    S(ENCRYPTED, 2)                                                                                          \
    S(UNENCRYPTED, 3)
Q_SM_STATES(rba_pin, RBA_PIN_STATES)
#undef RBA_PIN_STATES

// The reply of a numeric ("21.") or alpha ("27.") request: '0' and the
// digits typed, '1' canceled.
enum class Typed { GOT, FAILED };
// Splits a reply into status and text, so "01234" gives "1234" in out. A bare "0" is GOT with an
// empty out, and the caller decides what that means: pin_unenc_reply refuses it, input_reply takes
// it. On FAILED the result is already set and out is untouched.
Typed typed_reply(QD_t *h, const std::string &body, std::string &out) {
    if (body.empty()) {
        fail(h, QD_RESULT_DEVICE_ERROR, "Could not parse response");
        return Typed::FAILED;
    }
    if (body[0] == '1') {
        fail(h, QD_RESULT_CANCEL, "Canceled");
        return Typed::FAILED;
    }
    if (body[0] != '0') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Bad response (%c)", body[0]);
        return Typed::FAILED;
    }
    out = body.substr(1);
    return Typed::GOT;
}

// ---- PIN ----

int pin_type(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // 1 is DUKPT, 2 master/session and 3 the clear security code; pin_enc_send and pin_enc_reply
    // read the same key again.
    uint64_t type = key_uint(h, RBA_PIN_TYPE);
    // Only DUKPT, master/session and the clear security code exist; any
    // other type would reach the encrypted request with no key to name.
    if (type == 0 || type > 3) {
        return fail(h, QD_RESULT_INVALIDUSE, "Could not determine type of pin to request");
    }
    if (type == 3) {
        *next = rba_pin::UNENCRYPTED;
        return Q_SM_NEXT;
    }
    const char *account = Q_hash_multi_u64_get_str_direct(st(h), RBA_PIN_ACCOUNT);
    if (account == nullptr || *account == '\0') {
        return fail(h, QD_RESULT_INVALIDUSE, "Account required for this pin type");
    }
    *next = rba_pin::ENCRYPTED;
    return Q_SM_NEXT;
}

// Runs after either PIN sub-machine and folds its status to done or error. Passing on Q_SM_NEXT
// would let the encrypted branch run into the UNENCRYPTED state behind it.
int sub_status(void *, int status, uint64_t *) {
    return status == Q_SM_DONE ? Q_SM_DONE : Q_SM_ERROR;
}

int pin_enc_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const char *account = Q_hash_multi_u64_get_str_direct(st(h), RBA_PIN_ACCOUNT);
    // For DUKPT and account 123 this gives "31.D*14", a separator, "123", a separator and
    // "PIN.K3Z"; master/session differs in the letter M. Within the PIN machine, pin_type has
    // already refused other types and an empty account.
    std::string msg = std::string("31.") + (key_uint(h, RBA_PIN_TYPE) == 1 ? "D" : "M") + "*14" + FS_STR +
                      (account != nullptr ? account : "") + FS_STR + "PIN.K3Z";
    send(h, msg, RBA_TIMEOUT_CARD);
    return Q_SM_NEXT;
}

// Reads one status digit, then the PIN block, with the DUKPT key serial number as the last 20
// characters. A DUKPT reply of "0", 16 block characters and 20 serial characters is stored as a
// 16-character pin and its ksn; for master/session all that follows the status is the block.
int pin_enc_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 31, body)) {
        return Q_SM_WAIT;
    }
    if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0]))) {
        return fail(h, QD_RESULT_DEVICE_ERROR, "Could not parse response");
    }
    switch (body[0]) {
    case '0':
        break;
    case '1':
        return fail(h, QD_RESULT_CANCEL, "Canceled");
    case '3':
        return fail(h, QD_RESULT_GENERICFAIL, "PIN key not loaded");
    case '7':
        return fail(h, QD_RESULT_DEVICE_ERROR, "Account mismatch");
    default:
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Bad response (%lld)",
                              static_cast<long long>(body[0] - '0'));
        return Q_SM_ERROR;
    }
    std::string block = body.substr(1);
    std::string ksn;
    bool dukpt = key_uint(h, RBA_PIN_TYPE) == 1;
    if (dukpt) {
        // The key serial number rides on the end of the block.
        if (block.size() < 20) {
            OPENSSL_cleanse(block.data(), block.size());
            return fail(h, QD_RESULT_DEVICE_ERROR, "Could not parse ksn");
        }
        // At least 20 characters are left here, so the subtraction cannot wrap. Exactly 20 leave
        // an empty block, which the length check below refuses.
        ksn = block.substr(block.size() - 20);
        block.resize(block.size() - 20);
    }
    bool ok = !block.empty() && block.size() <= 31;
    if (ok) {
        result_set(h, "pin", block);
    }
    OPENSSL_cleanse(block.data(), block.size());
    if (!ok) {
        return fail(h, QD_RESULT_DEVICE_ERROR, "Could not parse pin");
    }
    if (dukpt) {
        // A serial number starting with FFFF, in either case, is stored without those four, so 20
        // characters become 16.
        if (ksn.size() >= 4 && Q_str_caseeq(ksn.substr(0, 4).c_str(), "FFFF")) {
            ksn.erase(0, 4);
        }
        result_set(h, "ksn", ksn);
    }
    return Q_SM_DONE;
}

int pin_unenc_send(void *d, uint64_t *) {
    send(dev(d), "21.00120233" + FS_STR + "%z%m1%M20", RBA_TIMEOUT_CARD);
    return Q_SM_NEXT;
}

int pin_unenc_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body, pin;
    if (!reply(h, 21, body)) {
        return Q_SM_WAIT;
    }
    Typed t = typed_reply(h, body, pin);
    // pin holds its own copy by now, so the raw reply is wiped before the outcome is looked at,
    // which covers the failure return too.
    OPENSSL_cleanse(body.data(), body.size());
    if (t == Typed::FAILED) {
        return Q_SM_ERROR;
    }
    if (pin.empty()) {
        return fail(h, QD_RESULT_DEVICE_ERROR, "Could not determine pin");
    }
    // Kept exactly as typed: a security code may begin with zeros.
    result_set(h, "pin", pin);
    OPENSSL_cleanse(pin.data(), pin.size());
    return Q_SM_DONE;
}

// ---- input ----

struct InputRow {
    uint64_t type;
    const char *request; // id, minimum and maximum length, prompt number
    const char *format;
};

// Looked up by type in input_send, which joins request and format with a separator. Types 4 to 6
// are amounts and share one request. In row 7 the literal is split after \x1c because the A of
// ALPHA would otherwise be read as another hex digit of the escape.
const InputRow input_rows[] = {
    {1, "21.00110202", "%m10%M10%dl%f(%o   %f) %o   %f-%o    "},
    {2, "21.00120235", "%m1%M20"},
    {3, "21.00509251", "%z%m5%M9"},
    {4, "21.0012019", "%m0%M8%o %h,%o  %s$%o0%f.%o00"},
    {5, "21.0012019", "%m0%M8%o %h,%o  %s$%o0%f.%o00"},
    {6, "21.0012019", "%m0%M8%o %h,%o  %s$%o0%f.%o00"},
    {7, "27.00540212",
     "\x1c"
     "ALPHA.K3Z"},
};

bool takes_alpha(uint32_t model) {
    return (model & (RBA_MODEL_IPP350 | RBA_MODEL_ISC250 | RBA_MODEL_ISC350 | RBA_MODEL_ISC480 |
                     RBA_MODEL_IMP657 | RBA_MODEL_IWL25)) != 0;
}

int input_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    QD_rba_t *rd = QD_dev_rba_data(h);
    uint64_t type = key_uint(h, RBA_INPUT_TYPE);
    if (type == 0) {
        return fail(h, QD_RESULT_DEVICE_ERROR, "Missing input type");
    }
    // Alpha entry needs either a dialect that allows it on any model or a model in takes_alpha;
    // this is settled before anything is sent.
    if (type == 7 && !QD_dev_rba_dialect(h)->alpha_any_model && !takes_alpha(rd->model)) {
        return fail(h, QD_RESULT_DEVICE_ERROR, "Device does not support alpha input");
    }
    std::string msg = "21.0";
    for (const InputRow &r : input_rows) {
        if (r.type == type) {
            msg = std::string(r.request) + FS_STR + r.format;
        }
    }
    // Firmware up to and including 50299 gets a closing separator on numeric requests; 50300 and
    // the alpha request do not.
    if (type != 7 && QD_dev_rba_card_fw(h) <= 50299) {
        msg += FS_STR;
    }
    send(h, msg, RBA_TIMEOUT_CARD);
    return Q_SM_NEXT;
}

int input_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t type = key_uint(h, RBA_INPUT_TYPE);
    std::string body, input;
    // The reply carries the id of its request, 27 for alpha and 21 for the rest, so the type key
    // must not change between sending and this step.
    if (!reply(h, type == 7 ? 27 : 21, body)) {
        return Q_SM_WAIT;
    }
    if (typed_reply(h, body, input) == Typed::FAILED) {
        return Q_SM_ERROR;
    }
    // An amount left empty is none.
    bool amount = type >= 4 && type <= 6;
    // Type 5 with reply "0" therefore stores "0", while type 2 with the same reply stores an empty
    // string.
    result_set(h, "input", input.empty() && amount ? std::string("0") : input);
    return Q_SM_DONE;
}

// ---- confirm ----

int confirm_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const char *text = Q_hash_multi_u64_get_str_direct(st(h), RBA_TEXT);
    std::string msg = "24.VQAMTV.K3Z" + FS_STR + "TPROMPTLINE1," + (text != nullptr ? text : "");
    const QD_rba_dialect_t *dl = QD_dev_rba_dialect(h);
    if (dl->confirm_buttons && QD_dev_rba_data(h)->fw > 229999) {
        msg += FS_STR + "Bbtny,S" + FS_STR + "Bbtnn,S" + FS_STR;
    }
    send(h, msg, 600000);
    const char *long_text = Q_hash_multi_u64_get_str_direct(st(h), RBA_LONG_TEXT);
    // The long text goes out after the form as separate pole messages, and is dropped without an
    // error on a terminal lacking either the pole or the touch screen. The text "a\nb" makes two
    // messages, or one when the dialect takes it whole.
    if (long_text != nullptr && *long_text != '\0' && QD_dev_rba_can_pole(h) &&
        QD_dev_rba_has_touch_screen(h)) {
        // The UPP pole variable takes the whole text with its line feeds.
        std::vector<std::string> lines =
            dl->long_text_whole ? std::vector<std::string>{long_text} : split(long_text, '\n');
        for (const std::string &line : lines) {
            std::string var = "28.90000104" + line;
            QD_messaging_add_message(h, var.data(), var.size());
        }
    }
    return Q_SM_NEXT;
}

// A form reply: the status digit, then the button pressed.  false with the
// result set when there is no button.
bool form_reply(QD_t *h, const std::string &body, unsigned char &button, const char *invalid_fmt) {
    if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0]))) {
        fail(h, QD_RESULT_DEVICE_ERROR, "Could not parse response");
        return false;
    }
    // A status such as 2 goes into invalid_fmt as a number, so the caller's format must hold
    // exactly one %lld.
    if (body[0] != '0') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, invalid_fmt, static_cast<long long>(body[0] - '0'));
        return false;
    }
    if (body.size() < 2) {
        fail(h, QD_RESULT_DEVICE_ERROR, "Could not determine selection");
        return false;
    }
    // "0Y" gives Y; bytes after the second are ignored.
    button = static_cast<unsigned char>(body[1]);
    return true;
}

int confirm_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 24, body)) {
        return Q_SM_WAIT;
    }
    unsigned char b = 0;
    if (!form_reply(h, body, b, "Invalid response (%lld)")) {
        return Q_SM_ERROR;
    }
    // 0x0D is the carriage return, so a key that sends it confirms just as the Y button does.
    if (b == 'Y' || b == 'y' || b == 0x0D) {
        result_set(h, "confirmed", "yes");
        return Q_SM_DONE;
    }
    // A no is a completed prompt with its own result, unlike escape, 0x1B, which ends in a cancel.
    if (b == 'N' || b == 'n') {
        result_set(h, "confirmed", "no");
        return Q_SM_DONE;
    }
    if (b == 0x1B) {
        return fail(h, QD_RESULT_CANCEL, "Canceled");
    }
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)", b);
    return Q_SM_ERROR;
}

// ---- select list ----

Q_list_str_t *list_items(QD_t *h) {
    // Null when the request holds no list, which list_send and list_reply treat as an empty one.
    // Both read the same list, so it must stay unchanged while the prompt is open, or the item
    // number would name another entry.
    return static_cast<Q_list_str_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), RBA_LIST_ITEMS));
}

int list_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const char *title = Q_hash_multi_u64_get_str_direct(st(h), RBA_TEXT);
    std::string msg = "35." + FS_STR + (title != nullptr ? title : "") + FS_STR + "1" + FS_STR;
    Q_list_str_t *items = list_items(h);
    for (size_t i = 0; items != nullptr && i < Q_list_str_count(items); ++i) {
        // A null item is sent as an empty field instead of being skipped, which keeps the item
        // numbers in step with the list.
        const char *it = Q_list_str_get(items, i);
        msg += std::string(it != nullptr ? it : "") + FS_STR;
    }
    send(h, msg, RBA_TIMEOUT_CARD);
    return Q_SM_NEXT;
}

int list_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body, rest;
    if (!reply(h, 35, body)) {
        return Q_SM_WAIT;
    }
    if (body.empty()) {
        return fail(h, QD_RESULT_DEVICE_ERROR, "Could not parse response");
    }
    // Cancel is status 2 here, unlike the 1 of the typed replies.
    if (body[0] == '2') {
        return fail(h, QD_RESULT_CANCEL, "Canceled");
    }
    if (body[0] != '0') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Bad response (%c)", body[0]);
        return Q_SM_ERROR;
    }
    rest = body.substr(1);
    Q_list_str_t *items = list_items(h);
    size_t count = items != nullptr ? Q_list_str_count(items) : 0;
    // The item number is 1-based; 0 or one past the list names no item.
    char *end = nullptr;
    // The digit test keeps out the blanks and signs strtoull would accept, "-1" for one. end stays
    // null when the conversion is not run, which the test below allows for. A number too large for
    // the type becomes the largest value and fails the count test.
    unsigned long long n =
        rest.empty() || rest.size() > 31 || !std::isdigit(static_cast<unsigned char>(rest[0]))
            ? 0
            : std::strtoull(rest.c_str(), &end, 10);
    if (n == 0 || n > count || (end != nullptr && *end != '\0')) {
        return fail(h, QD_RESULT_DEVICE_ERROR, "Could not determine selected item");
    }
    // The stored index starts at 0: reply "03" with three items stores "2".
    result_set(h, "idx", std::to_string(n - 1));
    return Q_SM_DONE;
}

// The states of the confirm machine.
#define RBA_CONFIRM_STATES(S)                                                                                \
    S(POLE, 1)                                                                                               \
    S(SEND, 2)                                                                                               \
    S(REPLY, 3)
Q_SM_STATES(rba_confirm, RBA_CONFIRM_STATES)
#undef RBA_CONFIRM_STATES

} // namespace

extern "C" {

Q_state_machine_t *QD_dev_rba_flow_pin_enc(void) {
    Q_state_machine_t *m = machine("PIN - encrypted", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", pin_enc_send);
    add(m, rba_request::REPLY, "Processing response", pin_enc_reply);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_pin_unenc(void) {
    Q_state_machine_t *m = machine("PIN - unencrypted", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", pin_unenc_send);
    add(m, rba_request::REPLY, "Processing response", pin_unenc_reply);
    return m;
}

// pin_type either fails or jumps to one of the two sub-machines, and sub_status turns that one's
// outcome into the end of this machine.
Q_state_machine_t *QD_dev_rba_flow_pin(void) {
    Q_state_machine_t *m = machine("PIN", rba_pin::name, FLAGS);
    add(m, rba_pin::PIN_TYPE, "Determining PIN type", pin_type);
    add_sub(m, rba_pin::ENCRYPTED, "Encrypted PIN", QD_dev_rba_flow_pin_enc(), nullptr, sub_status);
    add_sub(m, rba_pin::UNENCRYPTED, "Unencrypted PIN", QD_dev_rba_flow_pin_unenc(), nullptr, sub_status);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_input(void) {
    Q_state_machine_t *m = machine("Input", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", input_send);
    add(m, rba_request::REPLY, "Processing response", input_reply);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_confirm(void) {
    Q_state_machine_t *m = machine("Confirm", rba_confirm::name, FLAGS);
    add_sub(m, rba_confirm::POLE, "Setting pole display message", QD_dev_rba_flow_set_pole_line(),
            prompt_pole_pre, nullptr);
    add(m, rba_confirm::SEND, "Sending request", confirm_send);
    add(m, rba_confirm::REPLY, "Processing response", confirm_reply);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_select_list(void) {
    Q_state_machine_t *m = machine("Select List", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", list_send);
    add(m, rba_request::REPLY, "Processing response", list_reply);
    return m;
}

} // extern "C"
