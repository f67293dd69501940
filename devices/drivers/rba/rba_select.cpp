// Button forms of the RBA driver: the card class (credit, debit, EBT cash,
// EBT food, gift) and the amount selection (tip percentages or cash-back
// dollars, with an "other amount" entry).  Both answer at once when the
// terminal or the request leaves no real choice.
#include "rba/rba_flows.h"
#include "rba/rba_prompt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace rbaf;

namespace {

// The states of the select-amount machine.
#define RBA_SELECT_AMOUNT_STATES(S)                                                                          \
    S(DETERMINE, 1)                                                                                          \
    S(POLE, 2)                                                                                               \
    S(AMOUNTS, 3)                                                                                            \
    S(PERCENT_SEND, 4)                                                                                       \
    S(PERCENT_REPLY, 5)                                                                                      \
    S(OTHER_SEND, 6)                                                                                         \
    S(OTHER_REPLY, 7)
// DETERMINE to PERCENT_REPLY run in order; OTHER_SEND is reached by a jump from sa_amounts,
// sa_send or sa_reply. The percent states serve cash back too.
Q_SM_STATES(rba_select_amount, RBA_SELECT_AMOUNT_STATES)
#undef RBA_SELECT_AMOUNT_STATES

constexpr uint32_t CAP_CARDCLASS = 0x200;
constexpr uint32_t CAP_AMOUNT_FORM = 0x2000;
constexpr uint32_t CAP_OTHER_AMOUNT = 0x4000;

// Bits of the class mask, one per class, so 3 asks for credit or debit. The value of the chosen
// bit is also what goes into "cardclass".
enum : uint64_t { CREDIT = 1, DEBIT = 2, EBT_CASH = 4, EBT_FOOD = 8, GIFT = 16 };

// The status digit and the button of a form reply; false with the result
// set when either is missing or the status is not 0.  The percent form's
// error text is its own ("resposne" as it has always been spelt: log
// readers match it).
bool form_button(QD_t *h, const std::string &body, unsigned char &button,
                 const char *invalid = "Invalid response (%lld)") {
    if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0]))) {
        fail(h, QD_RESULT_DEVICE_ERROR, "Could not parse response");
        return false;
    }
    if (body[0] != '0') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, invalid, static_cast<long long>(body[0] - '0'));
        return false;
    }
    if (body.size() < 2) {
        fail(h, QD_RESULT_DEVICE_ERROR, "Could not determine selection");
        return false;
    }
    button = static_cast<unsigned char>(body[1]);
    return true;
}

// Makes two fields, each led by a separator: show or hide, then the label. For "Bbtna", shown and
// labelled Debit, they are "Bbtna,S" and "Bbtna,Debit".
std::string button(const char *name, bool shown, const std::string &label) {
    return FS_STR + name + "," + (shown ? "S" : "H") + FS_STR + name + "," + label;
}

// ---- card class ----

// The class each button answers, in button order "A" to "E".
uint64_t class_of(QD_t *h, unsigned index) {
    // The 0 at B is a placeholder: that button is settled below from the mask, as credit or gift,
    // and is not read from here. The index must be 0 to 4, which class_reply ensures.
    static const uint64_t classes[] = {DEBIT, 0, EBT_CASH, EBT_FOOD, GIFT};
    if (index == 1) {
        return (key_uint(h, RBA_CARD_CLASSES) & CREDIT) != 0 ? CREDIT : GIFT;
    }
    return classes[index];
}

int class_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t classes = key_uint(h, RBA_CARD_CLASSES);
    if (classes == 0) {
        return fail(h, QD_RESULT_INVALIDUSE, "No card classes specified");
    }
    // Without the capability debit and both EBT classes are dropped, so credit plus debit, 3,
    // becomes 1 and is answered below with no prompt.
    if ((QD_dev_rba_caps(h) & CAP_CARDCLASS) == 0) {
        classes &= ~static_cast<uint64_t>(DEBIT | EBT_CASH | EBT_FOOD);
    }
    uint32_t buttons = QD_dev_rba_num_buttons(h);
    if ((classes & (CREDIT | DEBIT)) == 0 && buttons == 2) {
        classes = CREDIT;
    }
    // Cases with no usable choice fall back to credit. This includes a mask emptied above: EBT
    // cash plus food, 12, becomes 0 where the capability is missing. From here on classes is not
    // 0.
    if (buttons <= 1 || QD_dev_rba_data(h)->model == RBA_MODEL_IUC285 || classes == 0) {
        classes = CREDIT;
    }
    // True for a single class: 4 & 3 is 0, while 6 & 5 is 4. One class needs no question, so the
    // result is stored and no form is sent.
    if ((classes & (classes - 1)) == 0) {
        result_set(h, "cardclass", std::to_string(classes));
        return Q_SM_DONE;
    }
    // The credit button stays for the request; the hidden or shown gift on
    // it is only for terminals too small for a gift button of its own.
    Q_hash_multi_u64_insert_uint(st(h), RBA_CARD_CLASSES, classes);
    std::string msg = "24.VQCSEL.K3Z";
    msg += button("Bbtna", (classes & DEBIT) != 0, display_text(h, 30));
    // Button B carries credit when the mask has it. Otherwise it stands in for gift on terminals
    // with four buttons or fewer; with five, gift has button E and B is hidden. Debit plus gift,
    // 18, thus shows A and B on four buttons, A and E on five. class_of applies the matching rule
    // to the stored mask, so the two must change together.
    if ((classes & CREDIT) != 0) {
        msg += button("Bbtnb", true, display_text(h, 29));
    } else {
        msg += button("Bbtnb", buttons <= 4 && (classes & GIFT) != 0, display_text(h, 31));
    }
    if (buttons > 2) {
        msg += button("Bbtnc", (classes & EBT_CASH) != 0, display_text(h, 34));
    }
    if (buttons > 3) {
        msg += button("Bbtnd", (classes & EBT_FOOD) != 0, display_text(h, 32));
    }
    if (buttons > 4) {
        msg += button("Bbtne", (classes & GIFT) != 0, display_text(h, 31));
    }
    send(h, msg, RBA_TIMEOUT_EMV);
    return Q_SM_NEXT;
}

int class_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 24, body)) {
        return Q_SM_WAIT;
    }
    unsigned char b = 0;
    if (!form_button(h, body, b)) {
        return Q_SM_ERROR;
    }
    if (b == 0x1B) {
        return fail(h, QD_RESULT_CANCEL, "Canceled");
    }
    unsigned char up = static_cast<unsigned char>(std::toupper(b));
    // Also guards the table in class_of: A to E give 0 to 4. Lower case is accepted, so "0c"
    // answers EBT cash, 4.
    if (up < 'A' || up > 'E') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)", b);
        return Q_SM_ERROR;
    }
    result_set(h, "cardclass", std::to_string(class_of(h, up - 'A')));
    return Q_SM_DONE;
}

// ---- select amount ----

bool is_tip(QD_t *h) {
    return key_uint(h, RBA_SELECT_TYPE) == 1;
}

const Q_list_u64_t *amounts(QD_t *h) {
    return static_cast<const Q_list_u64_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), RBA_AMOUNT_LIST));
}

// Call it with an index below amount_count, which answers 0 for a missing list; the callers here
// all do.
uint64_t amount_at(QD_t *h, size_t i) {
    uint64_t v = 0;
    Q_list_u64_get(amounts(h), i, &v);
    return v;
}

size_t amount_count(QD_t *h) {
    const Q_list_u64_t *l = amounts(h);
    return l != nullptr ? Q_list_u64_count(l) : 0;
}

// Nothing to choose: the tip is 0 percent, the cash back $0.
int answer_zero(QD_t *h) {
    result_set(h, is_tip(h) ? "percent" : "amount", "0");
    return Q_SM_DONE;
}

int sa_determine(void *d, uint64_t *) {
    QD_t *h = dev(d);
    if ((QD_dev_rba_caps(h) & (CAP_AMOUNT_FORM | CAP_OTHER_AMOUNT)) == 0) {
        return answer_zero(h);
    }
    return Q_SM_NEXT;
}

int sa_amounts(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // The form has three buttons, so just the first three amounts count for it: 0, 0, 0, 20 has an
    // amount but none a button could show, and is handled like an empty list. 0, 15 goes on to the
    // form, since one non-zero amount among the three is enough.
    size_t n = amount_count(h);
    bool all_zero = true, first_zero = true;
    for (size_t i = 0; i < n; ++i) {
        uint64_t v = amount_at(h, i);
        all_zero = all_zero && v == 0;
        first_zero = first_zero && (i >= 3 || v == 0);
    }
    if (n > 0 && !all_zero && !first_zero) {
        return Q_SM_NEXT;
    }
    // With no amounts to offer, typed entry takes the form's place if the request allows it;
    // otherwise the request itself is invalid.
    if (key_bool(h, RBA_ALLOW_OTHER)) {
        *next = rba_select_amount::OTHER_SEND;
        return Q_SM_NEXT;
    }
    return fail(h, QD_RESULT_INVALIDUSE, n == 0 ? "No amounts specified" : "All amounts cannot be 0");
}

int sa_send(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    bool other = key_bool(h, RBA_ALLOW_OTHER);
    if ((QD_dev_rba_caps(h) & CAP_AMOUNT_FORM) == 0) {
        if (other) {
            *next = rba_select_amount::OTHER_SEND;
            return Q_SM_NEXT;
        }
        return answer_zero(h);
    }
    bool tip = is_tip(h);
    std::string msg = "24.VQASEL.K3Z" + FS_STR;
    uint32_t model = QD_dev_rba_data(h)->model;
    if (model == RBA_MODEL_IPP320 || model == RBA_MODEL_ICM122) {
        // No pole display on these: the first line shows what is paid.
        msg += "TPROMPTLINE0," + prompt_type_amount(h) + FS_STR;
    }
    msg += "TPROMPTLINE1," + display_text(h, tip ? 17 : 20) + "?" + FS_STR;
    // The N button is offered on terminals with more than four buttons; sa_reply takes it as a
    // cancel, like escape.
    if (QD_dev_rba_num_buttons(h) > 4) {
        msg += "Bbtnn,S" + FS_STR + "Bbtnn," + display_text(h, 16) + FS_STR;
    }
    msg += std::string("Bbtno,") + (other ? "S" : "H") + FS_STR + "Bbtno," + display_text(h, 24) + FS_STR;
    static const char *const names[] = {"Bbtna", "Bbtnb", "Bbtnc"};
    size_t n = amount_count(h);
    // All three buttons are written each time, those past the end of the list hidden with a label
    // made from -1. A listed amount of 0 is shown. Values above 999 are labelled 999, and sa_reply
    // limits the stored value the same way, so the result agrees with the label.
    for (size_t i = 0; i < 3; ++i) {
        long long v = -1;
        if (i < n) {
            uint64_t a = amount_at(h, i);
            v = a > 999 ? 999 : static_cast<long long>(a);
        }
        char label[32];
        std::snprintf(label, sizeof label, tip ? "%lld%%" : "$%lld", v);
        msg += std::string(names[i]) + "," + (i < n ? "S" : "H") + FS_STR + names[i] + "," + label + FS_STR;
    }
    send(h, msg, RBA_TIMEOUT_CARD);
    return Q_SM_NEXT;
}

// Stores the chosen amount and ends the flow.
int store_amount(QD_t *h, uint64_t value) {
    // A tip of 15 is stored as percent "15", cash back of 20 dollars as amount "2000", in cents.
    // sa_reply passes at most 999, so the product stays small.
    if (is_tip(h)) {
        result_set(h, "percent", std::to_string(value));
    } else {
        result_set(h, "amount", std::to_string(value * 100));
    }
    return Q_SM_DONE;
}

int sa_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 24, body)) {
        return Q_SM_WAIT;
    }
    unsigned char b = 0;
    if (!form_button(h, body, b, "Invalid resposne (%lld)")) {
        return Q_SM_ERROR;
    }
    unsigned char up = static_cast<unsigned char>(std::toupper(b));
    if (up == 'O') {
        *next = rba_select_amount::OTHER_SEND;
        return Q_SM_NEXT;
    }
    if (up == 'N' || b == 0x1B) {
        return fail(h, QD_RESULT_CANCEL, "Canceled");
    }
    if (up >= 'A' && up <= 'C') {
        size_t i = up - 'A';
        if (i < amount_count(h)) {
            uint64_t v = amount_at(h, i);
            if (v != UINT64_MAX) {
                return store_amount(h, v > 999 ? 999 : v);
            }
        }
        // A button with no amount behind it (hidden, yet pressed): only the
        // other-amount entry can still give one.
        if (i >= amount_count(h) && !key_bool(h, RBA_ALLOW_OTHER)) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)", b);
            return Q_SM_ERROR;
        }
        *next = rba_select_amount::OTHER_SEND;
        return Q_SM_NEXT;
    }
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)", b);
    return Q_SM_ERROR;
}

int sa_other_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Typed amounts are stored under "amount" for a tip as well, since they are money and not a
    // percentage; a terminal without the entry gives 0 under that key.
    if ((QD_dev_rba_caps(h) & CAP_OTHER_AMOUNT) == 0) {
        result_set(h, "amount", "0");
        return Q_SM_DONE;
    }
    // The format and the conversion in sa_other_reply belong together: the tip format has places
    // for cents, the cash-back one has none.
    std::string msg = is_tip(h) ? "21.0012019" + FS_STR + "%m0%M5%o %h,%o  %s$%o0%f.%o00"
                                : "21.0012016" + FS_STR + "%m0%M3%o %h,%o  %s$%o0%f";
    send(h, msg, RBA_TIMEOUT_CARD);
    return Q_SM_NEXT;
}

int sa_other_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 21, body)) {
        return Q_SM_WAIT;
    }
    if (body.empty()) {
        return fail(h, QD_RESULT_DEVICE_ERROR, "Could not parse response");
    }
    if (body[0] == '1') {
        return fail(h, QD_RESULT_CANCEL, "Canceled");
    }
    if (body[0] != '0') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Bad response (%c)", body[0]);
        return Q_SM_ERROR;
    }
    // Reply "0250" leaves 250: a tip of 250 cents, or cash back of 250 dollars stored as 25000. An
    // empty entry counts as 0.
    std::string digits = body.substr(1);
    uint64_t v = 0;
    if (!digits.empty()) {
        char *end = nullptr;
        // The digit test refuses signs and blanks, which strtoull would take, and the limit of 15
        // digits keeps the value and its product with 100 within 64 bits. end is set just when the
        // conversion ran, so ok must be tested first below.
        bool ok = std::isdigit(static_cast<unsigned char>(digits[0])) && digits.size() <= 15;
        v = ok ? std::strtoull(digits.c_str(), &end, 10) : 0;
        if (!ok || *end != '\0') {
            return fail(h, QD_RESULT_DEVICE_ERROR, "Could not determine amount");
        }
    }
    // A tip is typed in cents, cash back in whole dollars.
    result_set(h, "amount", std::to_string(is_tip(h) ? v : v * 100));
    return Q_SM_DONE;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_dev_rba_flow_cardclass(void) {
    Q_state_machine_t *m = machine("Card class", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", class_send);
    add(m, rba_request::REPLY, "Processing response", class_reply);
    return m;
}

// At most one form and one typed entry are sent in a run, as the jumps lead forward to OTHER_SEND
// and not back.
Q_state_machine_t *QD_dev_rba_flow_select_amount(void) {
    Q_state_machine_t *m = machine("Select amount", rba_select_amount::name, FLAGS);
    add(m, rba_select_amount::DETERMINE, "Determining amount", sa_determine);
    add_sub(m, rba_select_amount::POLE, "Setting pole display message", QD_dev_rba_flow_set_pole_line(),
            prompt_pole_pre, nullptr);
    add(m, rba_select_amount::AMOUNTS, "Requesting amount", sa_amounts);
    add(m, rba_select_amount::PERCENT_SEND, "Sending percent request", sa_send);
    add(m, rba_select_amount::PERCENT_REPLY, "Processing percent response", sa_reply);
    add(m, rba_select_amount::OTHER_SEND, "Sending other amount request", sa_other_send);
    add(m, rba_select_amount::OTHER_REPLY, "Processing other amount response", sa_other_reply);
    return m;
}

} // extern "C"
