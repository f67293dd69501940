// The single terminal prompts: PIN, security code, card removal, amount,
// food-amount and retry confirmation, ZIP, screen clearing, the fallback
// message and the fixed delays.
//
// Each asks the terminal once and folds the answer into the transaction:
// state 1 decides whether the prompt applies and queues the operation,
// state 2 waits for the completion, state 3 takes the result (which empties
// the transaction's result slot and frees the dictionary in every case).  A
// prompt that does not apply ends done, so the including flow goes on.
#include "flows/prompt/prompt_util.h"

#include "flows/card/flow_card.h"

#include <corlane/text.h>

#include <string>

namespace {

using namespace ordanel::flow::prompt;
using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;

// A debit card whose network is not known (class debit and other debit).
constexpr uint32_t CLASS_DEBIT_UNKNOWN = O_CLASS_DEBIT | O_CLASS_OTHERDEBIT;

/* ---- "PIN" ---- */

// A debit card of unknown type is refused before the terminal is asked when
// the merchant account cannot take its network's debit.
bool debit_network_refused(o_txn_t *txn) {
    // A transaction without merchant data counts as an account that takes no debit, so any of the
    // three network bits on the card then leads to a refusal.
    uint32_t merchant = txn->merchinfo != nullptr ? txn->merchinfo->card_types : 0;
    uint32_t network = txn->card_type;
    const char *text = nullptr;
    // The first match wins. With both the MC and VISA bits set and a merchant that has only
    // QC_CARDTYPE_MCDEBIT, this test fails and the Visa text is chosen.
    if ((network & QC_CARDTYPE_MC) != 0 && (merchant & QC_CARDTYPE_MCDEBIT) == 0) {
        text = "Mastercard Debit not supported by merchant account";
    } else if ((network & QC_CARDTYPE_VISA) != 0 && (merchant & QC_CARDTYPE_VISADEBIT) == 0) {
        text = "Visa Debit not support by merchant account";
    } else if ((network & QC_CARDTYPE_OTHERDEBIT) != 0 && (merchant & QC_CARDTYPE_OTHERDEBIT) == 0) {
        text = "Other Debit not supported by merchant account";
    }
    // No text means that the card's networks are covered or that card_type has none of the three
    // bits. Both go on to the PIN request.
    if (text == nullptr) {
        return false;
    }
    o_txn_set_result(txn, O_ERR_INVALID_USE, "%s", text);
    return true;
}

int pin_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // A chip read never gets this prompt, and for other entries one class bit in common with
    // O_CLASSES_PIN is enough to go on. Skipping is not an error and sets no result.
    if ((txn->entry_flags & O_ENTRY_CHIP_READ) != 0 || (txn->card_class & O_CLASSES_PIN) == 0) {
        return Q_SM_DONE;
    }
    // This is an equality test, not a mask test: a card_class with one bit more or one bit less
    // than CLASS_DEBIT_UNKNOWN skips the network check and goes straight to the account.
    if (txn->card_class == CLASS_DEBIT_UNKNOWN && debit_network_refused(txn)) {
        return Q_SM_ERROR;
    }
    // The account string belongs to this function. Each way out below has to release it with
    // txn_secret_free, including the one for an empty string.
    char *account = o_txn_get_account(txn);
    if (Q_str_isempty(account)) {
        txn_secret_free(account);
        o_txn_set_result(txn, O_ERR_INVALID_USE, "Account could not be determined and is required for pin");
        return Q_SM_ERROR;
    }
    // The account is released right after this call, whether or not the request was accepted, so
    // nothing may use the pointer later. The transaction is handed over as callback data and has
    // to outlive the pending operation. Mode 2 is used when mac_ms_required is set, otherwise mode
    // 1.
    QD_result_t rc =
        QD_dev_pin(txn->device, account, txn->mac_ms_required ? 2 : 1, o_devices_event_done, txn);
    txn_secret_free(account);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Request Failure - PIN", rc);
}

// PIN and security code fold their answer the same way.
int pin_result(o_txn_t *txn, const char *timeout_text, const char *failure) {
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
        // The answer is merged into the transaction while r still holds it, because r goes away
        // when the function returns.
        merge_card_data(txn, r);
        return Q_SM_DONE;
    case QD_RESULT_CORRECTION:
        // A correction is not a failure here: the prompt ends done, as after a success, and only
        // this flag tells the surrounding flow that the entry was not completed.
        txn->correction = true;
        return Q_SM_DONE;
    default:
        // Every other code ends up in not_done, which gets the caller's two texts. Those texts are
        // the only difference between the two prompts that share this function.
        return not_done(txn, r, timeout_text, failure);
    }
}

int pin_process(void *data, uint64_t *) {
    return pin_result(X(data), "Timeout waiting for PIN entry", "Failure - PIN");
}

/* ---- "Security code" ---- */

int seccode_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The class has to be exactly O_CLASS_GIFT, so a card with a further class bit is not asked.
    // The gift PIN flag must be set as well, and without a device the prompt is skipped quietly.
    if (txn->device == nullptr || txn->card_class != O_CLASS_GIFT || (txn->flags & O_FLAG_GIFTPIN) == 0) {
        return Q_SM_DONE;
    }
    // This is the same terminal call as for the PIN, but without an account and in mode 3. That is
    // why pin_result can take the answer for both prompts.
    QD_result_t rc = QD_dev_pin(txn->device, nullptr, 3, o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Request Failure - Security code", rc);
}

int seccode_process(void *data, uint64_t *) {
    return pin_result(X(data), "Timeout waiting for security code entry", "Failure - Security code");
}

/* ---- "Remove card" ---- */

int removecard_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Both kinds of bits are masked, then compared with the chip bit alone. The result is true
    // only when the chip bit is set and no contactless bit is.
    bool chip_only = (txn->entry_flags & (O_ENTRY_CHIP_READ | ENTRY_CONTACTLESS)) == O_ENTRY_CHIP_READ;
    // There are separate reasons to ask. A fallback of 1 or 2, or a device that is not loaded, is
    // enough whatever the entry flags say. The plain chip case also needs a terminal without
    // nochipterm, and it drops out when the result already says that the card was removed.
    bool ask = txn->emv_fallback == 1 || txn->emv_fallback == 2 ||
               txn->result_code == O_ERR_DEVICE_NOT_LOADED ||
               (!txn->nochipterm && chip_only && txn->result_code != O_ERR_EMV_CARD_REMOVED);
    if (!ask) {
        return Q_SM_DONE;
    }
    // A request that cannot be started ends the prompt as done and sets no result, so the outcome
    // that the transaction already carries is kept.
    return QD_dev_remove_card(txn->device, o_devices_event_done, txn) == QD_RESULT_SUCCESS ? Q_SM_NEXT
                                                                                           : Q_SM_DONE;
}

// Whatever the terminal answered, the card is out of the flow's hands.
int take_and_done(void *data, uint64_t *) {
    // The object is built only for its effect on the transaction. Without this line the answer
    // would stay in the result slot, although nothing here reads it.
    DevResult r(X(data));
    return Q_SM_DONE;
}

/* ---- "Confirm amount", "Confirm food amount" ---- */

// "<text> $<units>.<cc>" in at most limit characters.  What does not fit
// is taken from the end of the text, never from the amount: a cut amount
// ("$1234" of $1234.56) would have the customer confirm another figure.
std::string amount_prompt(o_txn_t *txn, int text_id, int64_t cents, size_t limit) {
    std::string text = display_text(txn, text_id);
    std::string amount = " $" + money(cents);
    // With a limit of 23 and 1250 cents, " $12.50" takes 7 characters and leaves 16 for the text.
    // The comparison before the subtraction keeps the unsigned difference from wrapping; if the
    // amount alone reaches the limit, the text becomes empty and the amount stays whole.
    if (text.size() + amount.size() > limit) {
        text.resize(limit > amount.size() ? limit - amount.size() : 0);
    }
    return text + amount;
}

int confirmamount_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!caps(txn, QD_CAP_CONFIRM) || req(txn, "amount") == nullptr) {
        return Q_SM_DONE;
    }
    // The presence of "amount" only decides whether to ask. The figure itself comes from this
    // calculation, and the same value goes into the text and to the terminal, so the two cannot
    // differ. A total of zero leaves nothing to confirm.
    int64_t total = o_txn_calc_amount_num(txn);
    if (total == 0) {
        return Q_SM_DONE;
    }
    std::string text = amount_prompt(txn, 70, total, 63);
    QD_result_t rc = QD_dev_confirm(txn->device, text.c_str(), nullptr, o_get_trantype(txn),
                                    static_cast<uint64_t>(total), o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Requet Failure - Amount Confirmation", rc);
}

int confirmed_or_canceled(o_txn_t *txn, const DevResult &r) {
    // QD_RESULT_SUCCESS only says that the terminal answered. The customer agreed only if
    // "confirmed" reads as true; any other value cancels the transaction.
    return Q_str_istrue(r.get("confirmed")) ? Q_SM_NEXT : canceled(txn);
}

int confirmamount_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == QD_RESULT_SUCCESS) {
        return confirmed_or_canceled(txn, r);
    }
    return not_done(txn, r, "Timeout waiting for amount confirmation", "Failure - Amount Confirmation");
}

int confirmfood_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *food = req(txn, "o_foodamount");
    if (!caps(txn, QD_CAP_CONFIRM) || food == nullptr) {
        return Q_SM_DONE;
    }
    // The request's text is turned into the whole cents that amount_prompt expects. A food amount
    // of zero skips the prompt, even if the field was sent.
    int64_t cents = Q_atofi100(food);
    if (cents == 0) {
        return Q_SM_DONE;
    }
    std::string text = amount_prompt(txn, 55, cents, 23);
    // The text names only the food amount, while the amount argument is the calculated total of
    // the transaction. Keep the two apart when changing this call.
    QD_result_t rc =
        QD_dev_confirm(txn->device, text.c_str(), nullptr, o_get_trantype(txn),
                       static_cast<uint64_t>(o_txn_calc_amount_num(txn)), o_devices_event_done, txn);
    // Unlike the confirmation of the total, a request that cannot be started only skips this
    // prompt, and the flow goes on.
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : Q_SM_DONE;
}

int confirmfood_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
        return confirmed_or_canceled(txn, r);
    case QD_RESULT_CORRECTION:
        // The flag is the only trace of a correction: the prompt ends done and does not go through
        // canceled.
        txn->correction = true;
        return Q_SM_DONE;
    default:
        return not_done(txn, r, "Timeout waiting for food amount confirmation", "Failure - Confirm Food");
    }
}

/* ---- "Confirm retry" ---- */

constexpr size_t RETRY_PROMPT_MAX = 23;

// A missing dictionary, a missing key and an empty value all give null, so the caller can chain
// its choices with one test each.
const char *nonempty(const Q_hash_dict_t *d, const char *key) {
    const char *v = d != nullptr ? Q_hash_dict_get(d, key) : nullptr;
    return Q_str_isempty(v) ? nullptr : v;
}

int confirmretry_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->device == nullptr || (txn->flags & O_FLAG_GUIONLY) != 0 || !caps(txn, QD_CAP_CONFIRM)) {
        // Nobody can be asked: the reason decides the retry by itself.
        if (txn->send_state != 3 && txn->send_state != 6) {
            // Reasons 3 and 6 keep their value and every other one becomes 1, zero included: 5
            // turns into 1, while 6 stays 6.
            txn->send_state = 1;
        }
        return Q_SM_DONE;
    }
    int reason = txn->send_state;
    // These reasons need no question, so the prompt ends done and send_state stays as it was.
    if (reason == 0 || reason == 1 || reason == 3) {
        return Q_SM_DONE;
    }
    std::string message;
    // The message is chosen by preference: "printdata" from the result, then "verbiage", then a
    // display text picked by the reason. An empty entry counts as missing, so it cannot hide the
    // next choice.
    if (const char *v = nonempty(txn->result, "printdata")) {
        message = v;
    } else if (const char *w = nonempty(txn->result, "verbiage")) {
        message = w;
    } else {
        message = display_text(txn, reason == 2 || reason == 5 ? 56 : 58);
    }
    // The question at the end is built and cut first, because its length decides how much of the
    // message fits. The customer should still see what is being asked when the message is long.
    std::string suffix = " -" + display_text(txn, 54) + "?";
    if (suffix.size() > RETRY_PROMPT_MAX) {
        suffix.resize(RETRY_PROMPT_MAX);
    }
    // The suffix is at most RETRY_PROMPT_MAX long by now, so this unsigned subtraction cannot
    // wrap. If text 54 had 5 characters, the suffix would take 8 and leave 15 for the message.
    size_t room = RETRY_PROMPT_MAX - suffix.size();
    if (message.size() > room) {
        message.resize(room);
    }
    std::string prompt = message + suffix;
    QD_result_t rc =
        QD_dev_confirm(txn->device, prompt.c_str(), nullptr, o_get_trantype(txn),
                       static_cast<uint64_t>(o_txn_calc_amount_num(txn)), o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : Q_SM_DONE;
}

int confirmretry_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
    case QD_RESULT_CANCEL:
        // A "no" (or the cancel key) ends the retry without a result of
        // its own: the payment server's answer stands.
        return Q_str_istrue(r.get("confirmed")) ? Q_SM_NEXT : Q_SM_ERROR;
    case QD_RESULT_CORRECTION:
        txn->correction = true;
        return Q_SM_DONE;
    default:
        return not_done(txn, r, "Timeout waiting for retry confirmation", "Failure - Confirm Retry");
    }
}

/* ---- "Zip code - device" ---- */

bool card_data_has(o_txn_t *txn, const char *key) {
    // The pointer starts as null so that the release below gets a defined value even if there is
    // no card data or the lookup finds nothing. Only null counts as absent; an empty string that
    // comes back counts as present.
    char *v = nullptr;
    bool has = txn->card_data != nullptr && o_enc_dict_get(txn->card_data, key, &v) && v != nullptr;
    txn_secret_free(v);
    return has;
}

int zip_check(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The masked comparison asks for O_FLAG_AVS set and O_FLAG_KEY clear. The card must also have
    // the credit bit, and a ZIP already in the card data is not asked for again.
    bool ask = txn->device != nullptr && caps(txn, QD_CAP_FREEFORM) &&
               (txn->flags & (O_FLAG_AVS | O_FLAG_KEY)) == O_FLAG_AVS &&
               (txn->card_class & O_CLASS_CREDIT) != 0 && !card_data_has(txn, "zip");
    return ask ? Q_SM_NEXT : Q_SM_DONE;
}

int zip_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    QD_result_t rc = QD_dev_input(txn->device, 3, o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Request Failure - Zip", rc);
}

int zip_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        return not_done(txn, r, "Timeout waiting for zip entry", "Failure - Zip");
    }
    const char *zip = r.get("input");
    // The card data may not exist yet, a case card_data_has allows for too, so it is created here
    // before the insert.
    if (txn->card_data == nullptr) {
        txn->card_data = o_enc_dict_create();
    }
    // An answer without input is stored as an empty string, so a successful prompt writes the key
    // in either case.
    o_enc_dict_insert(txn->card_data, "zip", zip != nullptr ? zip : "");
    return Q_SM_NEXT;
}

/* ---- "Clear screen", "Fallback message", the delays ---- */

// The terminal's answer does not matter: the flow goes on.
int take_and_next(void *data, uint64_t *) {
    // This has to return next and not done: in the fallback machine the HoldMessage state follows,
    // and ending here would skip the time the text stays up.
    DevResult r(X(data));
    return Q_SM_NEXT;
}

int clear_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!caps(txn, QD_CAP_DISPLAY)) {
        return Q_SM_DONE;
    }
    // The null text is what clears the screen; fallback_request uses the same call with a real
    // text.
    return QD_dev_display_string(txn->device, nullptr, o_devices_event_done, txn) == QD_RESULT_SUCCESS
               ? Q_SM_NEXT
               : Q_SM_DONE;
}

// The order of the tests is a ranking. A reject reason of 5 or 3 beats everything else, and a
// contactless entry beats the fallback state: with emv_fallback 2 and a contactless bit the answer
// is 49, not 6.
int fallback_text_id(const o_txn_t *txn) {
    if (txn->reject_reason == 5) {
        return 7;
    }
    if (txn->reject_reason == 3) {
        return 8;
    }
    if ((txn->entry_flags & ENTRY_CONTACTLESS) != 0) {
        return 49;
    }
    if (txn->emv_fallback == 2) {
        return 6;
    }
    if ((txn->entry_flags & O_ENTRY_CHIP_READ) != 0) {
        return 48;
    }
    return 47;
}

int fallback_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!caps(txn, QD_CAP_DISPLAY)) {
        return Q_SM_DONE;
    }
    std::string text = display_text(txn, fallback_text_id(txn));
    // If the text cannot be shown, done ends the whole machine, so the hold that would follow is
    // skipped as well.
    return QD_dev_display_string(txn->device, text.c_str(), o_devices_event_done, txn) == QD_RESULT_SUCCESS
               ? Q_SM_NEXT
               : Q_SM_DONE;
}

#define ZIP_STATES(S)                                                                                        \
    S(CheckZip, 1)                                                                                           \
    S(RequestZip, 2)                                                                                         \
    S(AwaitZip, 3)                                                                                           \
    S(ReadZip, 4)
// The ZIP prompt needs a state more than the others because its check is kept apart from the
// request. When the check ends done, none of the later states run.
Q_SM_STATES(Zip, ZIP_STATES)
#undef ZIP_STATES

// The fallback message: the request's three states, then the text held.
#define FALLBACK_STATES(S)                                                                                   \
    S(Request, 1)                                                                                            \
    S(AwaitDevice, 2)                                                                                        \
    S(Process, 3)                                                                                            \
    S(HoldMessage, 4)
Q_SM_STATES(Fallback, FALLBACK_STATES)
#undef FALLBACK_STATES

template <uint64_t MS> int delay_request(void *data, uint64_t *) {
    // The wait is an operation of the device, completed through the same callback as a prompt. If
    // it cannot be started, the machine ends at once without any delay.
    o_txn_t *txn = X(data);
    return QD_dev_delay(txn->device, MS, o_devices_event_done, txn) == QD_RESULT_SUCCESS ? Q_SM_NEXT
                                                                                         : Q_SM_DONE;
}

// A state function has no parameter for a duration, so the time is a template argument and each
// value gets a function of its own.
template <uint64_t MS> Q_state_machine_t *delay_machine(const char *name) {
    return three_states(0, name, "Waiting", "Waiting", "Waiting", delay_request<MS>, take_and_next);
}

} // namespace

Q_state_machine_t *o_create_state_machine_pin(void) {
    return three_states(O_STAGE_PIN, "PIN", "Requesting PIN", "Requesting PIN", "Requesting PIN", pin_request,
                        pin_process);
}

Q_state_machine_t *o_create_state_machine_seccode(void) {
    const char *d = "Requesting security code";
    // The security code runs under the PIN stage; only the name and the description tell the two
    // machines apart.
    return three_states(O_STAGE_PIN, "Security code", d, d, d, seccode_request, seccode_process);
}

Q_state_machine_t *o_create_state_machine_removecard(void) {
    return three_states(O_STAGE_REMOVECARD, "Remove card", "Waiting for card removal",
                        "Waiting for card removal", "Processing card removal", removecard_request,
                        take_and_done);
}

Q_state_machine_t *o_create_state_machine_confirmamount(void) {
    return three_states(O_STAGE_CONFIRMAMOUNT, "Confirm amount", "Requesting amount confirmation",
                        "Waiting for amount confirmation", "Processing amount confirmation",
                        confirmamount_request, confirmamount_process);
}

Q_state_machine_t *o_create_state_machine_confirmfood(void) {
    return three_states(O_STAGE_CONFIRMFOOD, "Confirm food amount", "Requesting food amount confirmation",
                        "Waiting for food amount confirmation", "Processing food amount confirmation",
                        confirmfood_request, confirmfood_process);
}

Q_state_machine_t *o_create_state_machine_confirmretry(void) {
    return three_states(O_STAGE_CONFIRMRETRY, "Confirm retry", "Requesting retry confirmation",
                        "Waiting for retry confirmation", "Processing retry confirmation",
                        confirmretry_request, confirmretry_process);
}

Q_state_machine_t *o_create_state_machine_device_reqzip(void) {
    // This machine is put together by hand because of its extra check state. wait_device has to
    // stand between request and read, so that zip_process runs only once there is an answer.
    Q_state_machine_t *sm = machine("Zip code - device", Zip::name, Q_SM_FLAG_FLOW, O_STAGE_INPUT);
    add(sm, Zip::CheckZip, O_STAGE_INPUT, "Checking for zip code entry", zip_check);
    add(sm, Zip::RequestZip, O_STAGE_INPUT, "Requesting zip code", zip_request);
    add(sm, Zip::AwaitZip, O_STAGE_INPUT, "Requesting zip code", wait_device);
    add(sm, Zip::ReadZip, "Requesting zip code", zip_process);
    return sm;
}

Q_state_machine_t *o_create_state_machine_clearscreen(void) {
    const char *d = "Clearing device screen";
    return three_states(0, "Clear screen", d, d, d, clear_request, take_and_next);
}

Q_state_machine_t *o_create_state_machine_fallbackmessage(void) {
    const char *d = "Displaying fallback message";
    // three_states builds the request, wait and process states. Fallback::name is passed in so
    // that the fourth state, added below, has a name too.
    Q_state_machine_t *sm =
        three_states(0, "Fallback message", d, d, d, fallback_request, take_and_next, Fallback::name);
    // The text stays up for two seconds.
    add_sub(sm, Fallback::HoldMessage, d, o_create_state_machine_delay_2s());
    return sm;
}

Q_state_machine_t *o_create_state_machine_delay_2s(void) {
    return delay_machine<2000>("Delay");
}

Q_state_machine_t *o_create_state_machine_delay_6s(void) {
    return delay_machine<6000>("Delay - Medium");
}

Q_state_machine_t *o_create_state_machine_delay_30s(void) {
    return delay_machine<30000>("Delay - Long");
}

// The time is in milliseconds: 120000 is two minutes. The four delays share all their code and
// differ only in this value and the name.
Q_state_machine_t *o_create_state_machine_delay_2m(void) {
    return delay_machine<120000>("Delay - V Long");
}
