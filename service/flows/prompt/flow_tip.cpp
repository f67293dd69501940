// Tip and cash back chosen on the terminal: the tip of a card sale, the
// stand-alone tip request, and cash back.
//
// Each first decides from the merchant's settings, the terminal, the card
// and the request whether to ask at all; the chosen amount is kept on the
// transaction as "units.cc" text, which o_txn_calc_amount_num adds to the
// request's amount for every later step.
#include "flows/prompt/prompt_util.h"

#include "flows/card/flow_card.h"

#include <corlane/text.h>
#include <telvar/tlv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The tip request; the stand-alone one ends in its own processing.
#define TIP_STATES(S)                                                                                        \
    S(CheckTip, 1)                                                                                           \
    S(RequestTip, 2)                                                                                         \
    S(AwaitTip, 3)                                                                                           \
    S(ReadTip, 4)                                                                                            \
    S(ReadStandaloneTip, 5)
Q_SM_STATES(Tip, TIP_STATES)
#undef TIP_STATES

#define CASHBACK_STATES(S)                                                                                   \
    S(CheckCashback, 1)                                                                                      \
    S(RequestCashback, 2)                                                                                    \
    S(AwaitCashback, 3)                                                                                      \
    S(ReadCashback, 4)                                                                                       \
    S(ShowOverMax, 5)                                                                                        \
    S(AwaitOverMax, 6)                                                                                       \
    S(TakeOverMax, 7)                                                                                        \
    S(HoldOverMax, 8)
Q_SM_STATES(Cashback, CASHBACK_STATES)
#undef CASHBACK_STATES

using namespace ordanel::flow::prompt;
using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;

constexpr uint32_t CAP_AMOUNT_PROMPT = 0x2000;
constexpr uint32_t INDUSTRY_RETAIL = 0x1;
constexpr uint32_t INDUSTRY_FOOD = 0x8;
constexpr uint32_t INDUSTRY_GROCERY = 0x40;
constexpr int64_t CASHBACK_MAX_DEFAULT = 10000;

const char *setting(const o_txn_t *txn, const char *key) {
    const o_merchinfo *mi = txn->merchinfo;
    return mi != nullptr && mi->settings != nullptr ? Q_hash_dict_get(mi->settings, key) : nullptr;
}

uint32_t industry(const o_txn_t *txn) {
    return txn->merchinfo != nullptr ? txn->merchinfo->industry : 0;
}

bool sale_like(o_txn_t *txn) {
    return txn_seam().quorvan_action_type(txn) == 1;
}

/* ---- "Tip" ---- */

int tip_check(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *action = req(txn, "action");
    bool ask = txn->device != nullptr && (txn->flags & O_FLAG_GUIONLY) == 0 && sale_like(txn) &&
               (industry(txn) == INDUSTRY_FOOD || industry(txn) == INDUSTRY_RETAIL) &&
               req(txn, "examount") == nullptr &&
               (action == nullptr || strncasecmp(action, "ebtfs", 5) != 0) &&
               !Q_str_isempty(setting(txn, "tippercent")) && caps(txn, CAP_AMOUNT_PROMPT) &&
               (txn->card_class & O_CLASS_EBT_FOOD) == 0 && (txn->flags & O_FLAG_NOTIP) == 0;
    return ask ? Q_SM_NEXT : Q_SM_DONE;
}

int tip_standalone_check(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!caps(txn, CAP_AMOUNT_PROMPT)) {
        o_txn_set_result(txn, O_ERR_ACTION_NOT_SUPPORTED, "Device cannot request tip");
        return Q_SM_DONE;
    }
    if (req(txn, "examount") != nullptr) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "examount cannot be specified");
        return Q_SM_DONE;
    }
    // The request comes unchecked: a negative amount is no amount either
    // (the terminal would be shown it as a huge unsigned one).
    const char *amount = req(txn, "amount");
    if (amount == nullptr || Q_atofi100(amount) <= 0) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "amount must be specified");
        return Q_SM_DONE;
    }
    if (Q_str_isempty(setting(txn, "tippercent"))) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Merchant tip percent not configured");
        return Q_SM_DONE;
    }
    Q_hash_dict_insert(txn->request, "action", "sale");
    return Q_SM_NEXT;
}

int tip_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Asked again (after a correction), the answer replaces the tip chosen
    // before: skipping it now leaves no tip.
    txn->tip.clear();
    QD_result_t rc =
        QD_dev_select_amount(txn->device, 1, o_get_trantype(txn),
                             static_cast<uint64_t>(o_txn_calc_amount_num(txn)), o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Request Failure - Tip", rc);
}

bool parse_u64(const char *s, uint64_t &out) {
    if (!digits_only(s)) {
        return false;
    }
    errno = 0;
    unsigned long long v = strtoull(s, nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    out = v;
    return true;
}

// The tip in cents from the terminal's answer; false for no tip.  A
// percentage applies to the tip-eligible amount when the request gives one.
// A percentage that is not all digits, or whose product with the base does
// not fit 64 bits, is no tip rather than a wrapped one.
bool tip_cents(o_txn_t *txn, const DevResult &r, uint64_t &cents) {
    const char *percent = r.get("percent");
    if (Q_str_isempty(percent)) {
        return parse_u64(r.get("amount"), cents);
    }
    uint64_t pct = 0;
    if (!parse_u64(percent, pct)) {
        return false;
    }
    const char *eligible = req(txn, "o_tipeligibleamount");
    const char *base_text = eligible != nullptr ? eligible : req(txn, "amount");
    int64_t base = base_text != nullptr ? Q_atofi100(base_text) : 0;
    if (base < 0) {
        return false;
    }
    uint64_t product = 0;
    if (__builtin_mul_overflow(pct, static_cast<uint64_t>(base), &product)) {
        return false;
    }
    cents = product / 100;
    return true;
}

// A tip or cash back whose total with the amount leaves the 64-bit range is
// refused, not kept: the terminal and the server would be given a wrapped
// total.
int total_fits(o_txn_t *txn, std::string &member) {
    int64_t total = 0;
    if (o_txn_calc_amount_checked(txn, &total)) {
        return Q_SM_NEXT;
    }
    member.clear();
    o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Invalid amount");
    return Q_SM_ERROR;
}

int tip_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS: {
        uint64_t cents = 0;
        if (tip_cents(txn, r, cents) && cents <= static_cast<uint64_t>(INT64_MAX)) {
            txn->tip = money(static_cast<int64_t>(cents));
        }
        return total_fits(txn, txn->tip);
    }
    case QD_RESULT_CANCEL:
        // Only a cancel of the whole transaction ends it; the cardholder's
        // cancel key skips the tip.
        return txn->cancel_mark != O_CANCEL_NONE ? canceled(txn) : Q_SM_NEXT;
    case QD_RESULT_CORRECTION:
        txn->correction = true;
        return Q_SM_NEXT;
    default:
        return not_done(txn, r, "Timeout waiting for tip entry", "Failure - Tip");
    }
}

int tip_standalone_end(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->tip.empty()) {
        txn->tip = "0.00";
    }
    Q_hash_dict_insert(txn->result, "o_tip", txn->tip.c_str());
    o_txn_set_result(txn, O_ERR_SUCCESS, "Response received");
    return Q_SM_DONE;
}

void tip_states(Q_state_machine_t *sm, Q_state_machine_cb check) {
    add(sm, Tip::CheckTip, "Checking tip", check);
    add(sm, Tip::RequestTip, O_STAGE_TIP, "Requesting tip", tip_request);
    add(sm, Tip::AwaitTip, O_STAGE_TIP, "Waiting for tip selection", wait_device);
    add(sm, Tip::ReadTip, "Processing tip selection", tip_process);
}

/* ---- "Cashback" ---- */

// A chip card may get cash back only when the terminal's load allows it and
// the card's CVM results name a method that verified the cardholder.
bool chip_cashback_allowed(o_txn_t *txn) {
    if (!txn->emv_cashback) {
        return false;
    }
    char *icc = nullptr;
    if (txn->card_data == nullptr || !o_enc_dict_get(txn->card_data, "icc", &icc) || icc == nullptr) {
        txn_secret_free(icc);
        return false;
    }
    char err[128] = "";
    Q_hash_dict_t *tags = Q_tlv_parse_tlv(icc, err, sizeof err, 0);
    txn_secret_free(icc);
    if (tags == nullptr) {
        return false;
    }
    const char *cvm = Q_tlv_tag_get_data_raw(tags, "9F34");
    std::string v = cvm != nullptr ? cvm : "";
    Q_hash_dict_destroy(tags);
    if (v.size() < 2 || strcasecmp(v.c_str(), "000000") == 0 || strcasecmp(v.c_str(), "3F0000") == 0) {
        return false;
    }
    unsigned method = static_cast<unsigned>(strtoul(v.substr(0, 2).c_str(), nullptr, 16)) & 0x3f;
    bool contactless = (txn->entry_flags & ENTRY_CONTACTLESS) != 0;
    switch (method) {
    case 2:
    case 3:
    case 5:
        return true;
    case 1:
    case 4:
        return !contactless;
    default:
        return false;
    }
}

int cashback_check(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Reached again (the customer corrected the amounts): the choice made
    // before is taken back, so that the purchase minimum is checked on the
    // purchase alone and a cash back no longer allowed does not stay.
    txn->cashback.clear();
    const char *purchmin = setting(txn, "cashback_purchmin");
    bool ask = txn->device != nullptr && (txn->card_class & O_CLASSES_CASHBACK) != 0 && sale_like(txn) &&
               (industry(txn) == INDUSTRY_GROCERY || industry(txn) == INDUSTRY_RETAIL) &&
               Q_str_isempty(req(txn, "cashbackamount")) && !Q_str_isempty(setting(txn, "cashback")) &&
               o_txn_calc_amount_num(txn) >= (purchmin != nullptr ? Q_atofi100(purchmin) : 0) &&
               caps(txn, CAP_AMOUNT_PROMPT) && (txn->flags & O_FLAG_NOCASHBACK) == 0 &&
               (txn->entry_flags & (O_ENTRY_CHIP_READ | ENTRY_CONTACTLESS)) != ENTRY_CONTACTLESS;
    if (ask && (txn->entry_flags & O_ENTRY_CHIP_READ) != 0) {
        ask = chip_cashback_allowed(txn);
    }
    return ask ? Q_SM_NEXT : Q_SM_DONE;
}

int cashback_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // As the tip: a new answer replaces the cash back chosen before.
    txn->cashback.clear();
    QD_result_t rc =
        QD_dev_select_amount(txn->device, 2, o_get_trantype(txn),
                             static_cast<uint64_t>(o_txn_calc_amount_num(txn)), o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Request Failure - Cash Back", rc);
}

int cashback_process(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS: {
        uint64_t cents = 0;
        if (!parse_u64(r.get("amount"), cents) || cents > static_cast<uint64_t>(INT64_MAX)) {
            return Q_SM_DONE;
        }
        const char *max_text = setting(txn, "cashbackmax");
        int64_t max = max_text != nullptr ? Q_atofi100(max_text) : 0;
        if (max == 0) {
            max = CASHBACK_MAX_DEFAULT;
        }
        if (static_cast<int64_t>(cents) > max) {
            *next = Cashback::ShowOverMax;
            return Q_SM_NEXT;
        }
        txn->cashback = money(static_cast<int64_t>(cents));
        return total_fits(txn, txn->cashback) == Q_SM_NEXT ? Q_SM_DONE : Q_SM_ERROR;
    }
    case QD_RESULT_CANCEL:
        return txn->cancel_mark != O_CANCEL_NONE ? canceled(txn) : Q_SM_DONE;
    case QD_RESULT_CORRECTION:
        txn->correction = true;
        return Q_SM_DONE;
    default:
        return not_done(txn, r, "Timeout waiting for cashback entry", "Failure - Cash Back");
    }
}

// Over the maximum: "CASHBACK MAX EXCEEDED" for two seconds when the
// terminal can show it, then the cardholder is asked again.
int over_max_show(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    *next = Cashback::CheckCashback;
    if (caps(txn, QD_CAP_DISPLAY) &&
        QD_dev_display_message(txn->device, 21, o_devices_event_done, txn) == QD_RESULT_SUCCESS) {
        *next = Cashback::AwaitOverMax;
    }
    return Q_SM_NEXT;
}

int over_max_taken(void *data, uint64_t *) {
    DevResult r(X(data));
    return Q_SM_NEXT;
}

int ask_again(void *, int, uint64_t *next) {
    *next = Cashback::CheckCashback;
    return Q_SM_NEXT;
}

} // namespace

Q_state_machine_t *o_create_state_machine_tip(void) {
    Q_state_machine_t *sm = machine("Tip", Tip::name, Q_SM_FLAG_FLOW, O_STAGE_TIP);
    tip_states(sm, tip_check);
    return sm;
}

Q_state_machine_t *o_create_state_machine_tip_standalone(void) {
    Q_state_machine_t *sm = machine("Tip", Tip::name, Q_SM_FLAG_FLOW, O_STAGE_TIP);
    tip_states(sm, tip_standalone_check);
    add(sm, Tip::ReadStandaloneTip, "Processing tip selection", tip_standalone_end);
    return sm;
}

Q_state_machine_t *o_create_state_machine_cashback(void) {
    Q_state_machine_t *sm = machine("Cashback", Cashback::name, Q_SM_FLAG_FLOW, O_STAGE_CASHBACK);
    const char *over = "Showing cashback over max message";
    add(sm, Cashback::CheckCashback, "Checking cashback configuration", cashback_check);
    add(sm, Cashback::RequestCashback, O_STAGE_CASHBACK, "Requesting cashback", cashback_request);
    add(sm, Cashback::AwaitCashback, O_STAGE_CASHBACK, "Waiting for cashback selection", wait_device);
    add(sm, Cashback::ReadCashback, O_STAGE_CASHBACK, "Processing cashback amount", cashback_process);
    add(sm, Cashback::ShowOverMax, O_STAGE_CASHBACK, over, over_max_show);
    add(sm, Cashback::AwaitOverMax, O_STAGE_CASHBACK, over, wait_device);
    add(sm, Cashback::TakeOverMax, O_STAGE_CASHBACK, over, over_max_taken);
    add_sub(sm, Cashback::HoldOverMax, O_STAGE_CASHBACK, over, o_create_state_machine_delay_2s(), nullptr,
            ask_again);
    return sm;
}
