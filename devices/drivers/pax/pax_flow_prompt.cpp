// Prompts on a PAX terminal: free input ("A36"/"A37", by input type) and
// the amount selection ("A06"/"A07"), whose "OTHER" button asks for an
// amount through the input.  Amounts are answered in cents, as every
// caller reads them.
#include "pax/pax_int.h"

#include <corlane/list.h>
#include <corlane/text.h>

#include <cstdio>
#include <string>

namespace {

constexpr uint64_t PROMPT_TIMEOUT_MS = 150000;
constexpr size_t INPUT_MAX = 63;
constexpr size_t AMOUNT_BUTTONS = 3;

// Input types and the amount selection's kinds.
constexpr uint64_t INPUT_AMOUNT = 4, INPUT_CASHBACK = 5, INPUT_TIP = 6;
constexpr uint64_t SELECT_PERCENT = 1;

// Message ids.
constexpr int MSG_NO = 16, MSG_TIP_PERCENT = 18, MSG_CASHBACK_AMOUNT = 20, MSG_OTHER = 24;

struct InputType {
    uint64_t type;
    int msg; // 0: "Input"
    int kind, min, max;
};
const InputType INPUT_TYPES[] = {
    {1, 87, 6, 1, 11}, // ENTER PHONE NUMBER
    {2, 90, 0, 1, 32}, // ENTER INVOICE NUMBER
    {3, 85, 0, 5, 9},  // ENTER ZIP CODE
    {4, 71, 4, 1, 32}, // ENTER AMOUNT
    {5, 20, 4, 1, 32}, // CASHBACK AMOUNT
    {6, 19, 4, 1, 32}, // TIP AMOUNT
    {7, 89, 0, 1, 32}, // ENTER EMAIL
};
const InputType OTHER_INPUT = {0, 0, 0, 1, 32};

QD_t *H(void *d) {
    return static_cast<QD_t *>(d);
}

Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}

uint64_t get_uint(QD_t *h, uint64_t key) {
    uint64_t v = 0;
    Q_hash_multi_u64_get_uint(st(h), key, &v);
    return v;
}

bool get_flag(QD_t *h, uint64_t key) {
    bool b = false;
    return Q_hash_multi_u64_get_bool(st(h), key, &b) && b;
}

std::string msg(int id) {
    const char *t = QD_msg_to_string(0, id);
    return t != nullptr ? t : "";
}

void put(QD_t *h, const char *key, const std::string &value) {
    Q_hash_dict_insert(qd::result_dict(h), key, value.c_str());
}

std::string fields(std::initializer_list<std::string> list) {
    std::string data;
    for (const std::string &f : list) {
        data += f;
        data += static_cast<char>(PAX_FS);
    }
    return data;
}

// ---- input ----

int input_send(void *d, uint64_t *) {
    QD_t *h = H(d);
    uint64_t type = get_uint(h, PAX_INPUT_TYPE);
    if (type == 0) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Missing input type");
        return Q_SM_ERROR;
    }
    InputType t = OTHER_INPUT;
    for (const InputType &row : INPUT_TYPES) {
        if (row.type == type) {
            t = row;
        }
    }
    std::string data = fields({t.msg != 0 ? msg(t.msg) : "Input", std::to_string(t.kind),
                               std::to_string(t.min), std::to_string(t.max), "", "", "1"});
    QD_dev_pax_send(h, "A36", data.data(), data.size(), PROMPT_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int input_process(void *d, uint64_t *) {
    QD_t *h = H(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A37");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    if (!QD_dev_pax_process_generic_response(h, p, "Input")) {
        Q_parser_destroy(p);
        return Q_SM_ERROR;
    }
    std::string input(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    if (input.size() > INPUT_MAX) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to read input");
        return Q_SM_ERROR;
    }
    if (input.empty() && get_uint(h, PAX_INPUT_TYPE) == INPUT_AMOUNT) {
        input = "0";
    }
    put(h, "input", input);
    return Q_SM_DONE;
}

// ---- select amount ----

const Q_list_u64_t *amounts(QD_t *h) {
    return static_cast<const Q_list_u64_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), PAX_AMOUNTS));
}

// Nothing to offer: the customer may still type an amount when allowed.
int no_buttons(QD_t *h, const char *why, uint64_t *next) {
    if (get_flag(h, PAX_ALLOW_OTHER)) {
        *next = 4;
        return Q_SM_NEXT;
    }
    QD_dev_pax_set_result(h, QD_RESULT_INVALIDUSE, "%s", why);
    return Q_SM_ERROR;
}

int select_send(void *d, uint64_t *next) {
    QD_t *h = H(d);
    const Q_list_u64_t *list = amounts(h);
    size_t n = list != nullptr ? Q_list_u64_count(list) : 0;
    if (n == 0) {
        return no_buttons(h, "No amounts specified", next);
    }
    size_t shown = std::min(n, AMOUNT_BUTTONS), zeros = 0;
    bool percent = get_uint(h, PAX_SELECT_TYPE) == SELECT_PERCENT;
    std::string buttons[AMOUNT_BUTTONS + 1];
    for (size_t i = 0; i < shown; ++i) {
        uint64_t a = 0;
        Q_list_u64_get(list, i, &a);
        zeros += a == 0 ? 1 : 0;
        buttons[i] = (percent ? "" : "$") + std::to_string(a) + (percent ? "%" : "");
    }
    if (zeros == shown) {
        return no_buttons(h, "All amounts cannot be 0", next);
    }
    if (n <= AMOUNT_BUTTONS) {
        buttons[shown] = msg(get_flag(h, PAX_ALLOW_OTHER) ? MSG_OTHER : MSG_NO);
    }
    std::string data = fields({msg(percent ? MSG_TIP_PERCENT : MSG_CASHBACK_AMOUNT), buttons[0], buttons[1],
                               buttons[2], buttons[3], "", "1"});
    QD_dev_pax_send(h, "A06", data.data(), data.size(), PROMPT_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int select_process(void *d, uint64_t *next) {
    QD_t *h = H(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A07");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    if (!QD_dev_pax_process_generic_response(h, p, "Select amount")) {
        Q_parser_destroy(p);
        return Q_SM_ERROR;
    }
    std::string field = paxd::take_field(p, nullptr);
    Q_parser_destroy(p);
    uint64_t button = 0;
    if (!Q_str_to_uint64(field.c_str(), &button)) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR,
                              "Select amount request failed: Could not determine selection");
        return Q_SM_ERROR;
    }
    if (button < 1 || button > AMOUNT_BUTTONS + 1) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Invalid amount selected");
        return Q_SM_ERROR;
    }
    const Q_list_u64_t *list = amounts(h);
    uint64_t a = 0;
    if (button <= AMOUNT_BUTTONS && list != nullptr && Q_list_u64_get(list, button - 1, &a)) {
        // A percentage as it is; a money button's whole units in cents.
        bool percent = get_uint(h, PAX_SELECT_TYPE) == SELECT_PERCENT;
        put(h, percent ? "percent" : "amount", std::to_string(percent ? a : a * 100));
        return Q_SM_DONE;
    }
    if (!get_flag(h, PAX_ALLOW_OTHER)) {
        QD_dev_pax_set_result(h, QD_RESULT_CANCEL, "Canceled");
        return Q_SM_ERROR;
    }
    *next = 4;
    return Q_SM_NEXT;
}

bool custom_pre(void *d, int *, uint64_t *) {
    QD_t *h = H(d);
    bool percent = get_uint(h, PAX_SELECT_TYPE) == SELECT_PERCENT;
    Q_hash_multi_u64_insert_uint(st(h), PAX_INPUT_TYPE, percent ? INPUT_TIP : INPUT_CASHBACK);
    return true;
}

// The typed amount is money text ("12", "12.50"): answered in cents.
int custom_post(void *d, int sub_status, uint64_t *) {
    QD_t *h = H(d);
    if (sub_status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    const char *typed = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "input") : nullptr;
    int64_t cents = 0;
    bool ok = typed != nullptr && Q_atofi_prec_ex(typed, 2, &cents) && cents >= 0;
    // The answer is the amount, never the text it was read from.
    if (h->result_dict != nullptr) {
        Q_hash_dict_remove(h->result_dict, "input");
    }
    if (!ok) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to read input");
        return Q_SM_ERROR;
    }
    put(h, "amount", std::to_string(cents));
    return Q_SM_DONE;
}

} // namespace

extern "C" {

QD_API Q_state_machine_t *QD_dev_pax_flow_input(void) {
    Q_state_machine_t *m = Q_state_machine_create(0, "Input", 0);
    Q_state_machine_insert_state(m, 1, "Sending request", input_send);
    Q_state_machine_insert_state(m, 2, "Processing response", input_process);
    return m;
}

QD_API Q_state_machine_t *QD_dev_pax_flow_select_amount(void) {
    Q_state_machine_t *m = Q_state_machine_create(0, "Select amount", 0);
    Q_state_machine_insert_state(m, 1, "Sending request", select_send);
    Q_state_machine_insert_state(m, 2, "Processing response", select_process);
    Q_state_machine_t *input = QD_dev_pax_flow_input();
    Q_state_machine_insert_sub_state_machine(m, 4, "Custom amount", input, custom_pre, custom_post, nullptr);
    Q_state_machine_destroy(input);
    return m;
}

} // extern "C"
