// Taking the card on the terminal: card entry chooses between the
// terminal's payment and keyed entry; the payment starts the terminal's
// chip, contactless and swipe read and turns every outcome into card data,
// counters and a next step (fallback message, card removal, EMV
// completion, reload, asking again); the continuation carries a chip
// transaction on once amount and class are settled.  Card request reads a
// card without paying.
#include "flows/card/flow_card.h"

#include "comm/comm_quorvan.h"
#include "core/settings.h"
#include "core/txn_money.h"
#include "flows/emv/flow_emv.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/prompt/prompt_util.h"

#include <corlane/text.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

// Each of these lists pairs a state's name with its number for Q_SM_STATES, which yields the names
// the handlers write to next and the name handed to machine(). The numbers need not follow the
// list order: in the payment list RequestingSwipe is 3 and stands before RequestingCard, which is
// 2.
#define CARD_ENTRY_STATES(S)                                                                                 \
    S(StartingCardEntry, 1)                                                                                  \
    S(RequestingCard, 2)                                                                                     \
    S(RequestingKeyedEntry, 3)
Q_SM_STATES(CardEntry, CARD_ENTRY_STATES)
#undef CARD_ENTRY_STATES

#define PAYMENT_STATES(S)                                                                                    \
    S(StartingTransaction, 1)                                                                                \
    S(RequestingSwipe, 3)                                                                                    \
    S(RequestingCard, 2)
Q_SM_STATES(Payment, PAYMENT_STATES)
#undef PAYMENT_STATES

#define PAYMENT_DEVICE_STATES(S)                                                                             \
    S(StartPayment, 1)                                                                                       \
    S(AwaitCard, 2)                                                                                          \
    S(ReadOutcome, 3)                                                                                        \
    S(ProcessingCard, 4)                                                                                     \
    S(LoadingDevice, 5)                                                                                      \
    S(DisplayingEntryFailureMessage, 7)                                                                      \
    S(ProcessingEMVCompleteOperation, 8)                                                                     \
    S(WaitingForCardRemoval, 6)
Q_SM_STATES(PaymentDevice, PAYMENT_DEVICE_STATES)
#undef PAYMENT_DEVICE_STATES

#define PAYMENT_CONTINUE_DEVICE_STATES(S)                                                                    \
    S(SendContinue, 1)                                                                                       \
    S(AwaitContinue, 2)                                                                                      \
    S(ContinueOutcome, 3)                                                                                    \
    S(EndContinue, 4)                                                                                        \
    S(ProcessingEMVCompleteOperation, 6)                                                                     \
    S(WaitingForCardRemoval, 5)
Q_SM_STATES(PaymentContinueDevice, PAYMENT_CONTINUE_DEVICE_STATES)
#undef PAYMENT_CONTINUE_DEVICE_STATES

#define CANCEL_EMVSTART_STATES(S)                                                                            \
    S(CheckingIfCancelIsNecessary, 1)                                                                        \
    S(CancelingEMV, 2)                                                                                       \
    S(WaitingForDeviceToCancelEMV, 3)                                                                        \
    S(ProcessingEMVCancellation, 4)
Q_SM_STATES(CancelEMVStart, CANCEL_EMVSTART_STATES)
#undef CANCEL_EMVSTART_STATES

#define CARD_REQUEST_STATES(S)                                                                               \
    S(StartingCardRequest, 1)                                                                                \
    S(RequestingSwipe, 2)                                                                                    \
    S(DeterminingCardtype, 3)                                                                                \
    S(FinishingCardRequest, 4)
Q_SM_STATES(CardRequest, CARD_REQUEST_STATES)
#undef CARD_REQUEST_STATES

using namespace ordanel::flow::prompt;
using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::card_has;
using ordanel::flow::machine;
using ordanel::flow::X;

// The dictionary is created on first use, so a step may record a mark such as offline_decline
// before any card data has been read.
void card_put(o_txn_t *txn, const char *key, const char *value) {
    if (txn->card_data == nullptr) {
        txn->card_data = o_enc_dict_create();
    }
    o_enc_dict_insert(txn->card_data, key, value);
}

// Null and empty text count as not hex. The length is not looked at, so an odd number of digits
// passes too. The callers use this to tell chip data in "icc" from a plain yes/no flag there.
bool is_hex(const char *s) {
    if (Q_str_isempty(s)) {
        return false;
    }
    for (const char *p = s; *p != '\0'; ++p) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Reading a flag also takes it out of the answer, so these control flags do not travel on into the
// card data when merge_card_data runs afterwards. A second call for the same key would therefore
// find it off.
bool flag_on(DevResult &r, const char *key) {
    bool on = Q_str_istrue(r.get(key));
    if (r.res != nullptr) {
        Q_hash_dict_remove(r.res, key);
    }
    return on;
}

// An empty string stands for no merchant or no language set, and the callers then write nothing.
std::string merchant_language(o_txn_t *txn) {
    return txn->merchinfo != nullptr ? txn->merchinfo->language : std::string();
}

// The language the terminal reports goes before the merchant's. With neither present the card data
// keeps whatever language it had.
void fill_language(o_txn_t *txn, DevResult &r) {
    const char *lang = r.get("language");
    std::string l = !Q_str_isempty(lang) ? lang : merchant_language(txn);
    if (!l.empty()) {
        card_put(txn, "language", l.c_str());
    }
}

// The transaction status of the card stage the offered modes make.
uint32_t card_stage(uint32_t modes) {
    // The mask drops other mode bits first, so they cannot push a known combination into the
    // default. Insert and tap together give 3, insert alone gives 6, and none of the three gives
    // 1.
    switch (modes & (O_ENTRY_SWIPE | O_ENTRY_INSERT | O_ENTRY_TAP)) {
    case O_ENTRY_SWIPE | O_ENTRY_INSERT | O_ENTRY_TAP:
        return 2;
    case O_ENTRY_INSERT | O_ENTRY_TAP:
        return 3;
    case O_ENTRY_INSERT | O_ENTRY_SWIPE:
        return 4;
    case O_ENTRY_SWIPE | O_ENTRY_TAP:
        return 5;
    case O_ENTRY_INSERT:
        return 6;
    case O_ENTRY_SWIPE:
        return 7;
    case O_ENTRY_TAP:
        return 8;
    default:
        return 1;
    }
}

/* ---- "Card entry" ---- */

int entry_start(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // Two reads that brought no card data end the entry here, before it is started a third time;
    // this bounds the asking again.
    if (txn->empty_reads >= 2) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Could not capture card data");
        return Q_SM_ERROR;
    }
    o_txn_start_cardentry(txn);
    *next = o_txn_iscnp(txn) ? CardEntry::RequestingKeyedEntry : CardEntry::RequestingCard;
    return Q_SM_NEXT;
}

/* ---- "Payment" ---- */

int payment_choose(void *data, uint64_t *next) {
    // The missing terminal is tested first. The GUI-only flag sends the read to the swipe screen
    // even when a terminal is attached.
    o_txn_t *txn = X(data);
    *next = txn->device == nullptr || (txn->flags & O_FLAG_GUIONLY) != 0 ? Payment::RequestingSwipe
                                                                         : Payment::RequestingCard;
    return Q_SM_NEXT;
}

/* ---- "Payment - device" ---- */

int payment_start(void *data, uint64_t *) {
    // Runs again for each new attempt, since post_load and post_complete come back to it. The
    // modes are therefore worked out afresh here, after payment_outcome may have raised the
    // failure counters or excluded an interface.
    o_txn_t *txn = X(data);
    o_txn_start_cardentry(txn);
    uint32_t modes = o_get_entrymodes(txn);
    if (modes == 0) {
        // This only picks the wording. One interface has to have failed at least twice: one failed
        // insert plus one failed tap still gives the "no interfaces" text, two failed taps give
        // the "max attempts" text.
        bool tried = txn->failed_insert > 1 || txn->failed_tap > 1 || txn->failed_swipe > 1;
        o_txn_set_result(txn, O_ERR_BAD_READ, "%s",
                         tried ? "Max card entry attempts reached" : "No card entry interfaces can be used");
        return Q_SM_ERROR;
    }
    o_status_update(txn, card_stage(modes), nullptr);
    bool quick = (txn->action & (O_ACTION_TXNQUICK | O_ACTION_TXNSTART)) != 0;
    bool ext = (txn->flags & O_FLAG_EXTERNALSELECT) != 0;
    // The external selection callback is handed over only when the transaction carries the flag
    // for it; otherwise the terminal gets a null callback.
    QD_result_t rc = QD_dev_payment_start(
        txn->device, o_get_trantype(txn), static_cast<uint64_t>(o_txn_calc_amount_num(txn)), quick, modes,
        o_cardentry_cardwait_ms(), o_devices_update_status, ext ? o_devices_external_select : nullptr,
        o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        // The status was already moved to the card stage above, so a refused request has to put it
        // back to 0 or the prompt would seem to be still open.
        o_status_update(txn, 0, nullptr);
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Payment: %s", QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    // Set only once the terminal has accepted the request; payment_outcome clears it again
    // whatever the result was.
    txn->card_entry_running = true;
    return Q_SM_NEXT;
}

bool contactless(const o_txn_t *txn) {
    return (txn->entry_flags & O_ENTRY_CONTACTLESS) != 0;
}

// The card declined offline (or blocked on its PIN): the final chip data
// still goes to the completion.
void offline_decline(o_txn_t *txn, DevResult &r) {
    // The plain assignment drops earlier EMV flags on purpose of the value it leaves:
    // post_complete and continue_removal_post look for O_EMV_DECLINED_OFFLINE and turn it into an
    // error after the completion has run, so the "Declined by card" result set here stands.
    txn->entry_flags |= O_ENTRY_CHIP_READ;
    txn->emv_flags = O_EMV_DECLINED_OFFLINE;
    card_put(txn, "offline_decline", r.code == QD_RESULT_BADPIN ? "badpin" : "carddecline");
    o_txn_set_result(txn, O_ERR_EMV_CARD_DENY, "Declined by card");
    merge_card_data(txn, r);
}

// Ends the machine at once with an error, so neither the completion nor the wait for card removal
// is entered from here. The chip data gathered so far is still merged into the card data.
int card_removed(o_txn_t *txn, DevResult &r) {
    txn->entry_flags |= O_ENTRY_CHIP_READ;
    o_txn_set_result(txn, O_ERR_EMV_CARD_REMOVED, "Card removed");
    merge_card_data(txn, r);
    return Q_SM_ERROR;
}

// A chip that failed: the transaction goes on to a fallback read.
void chip_failed(o_txn_t *txn, DevResult &r, int reason) {
    // The 1 in emv_fallback is what payment_processing later writes as "chipmalfunction". The
    // malfunction flag makes post_complete ask for another read until track data is there. The
    // failure counter is left to the caller, because insert and tap count separately.
    txn->entry_flags |= O_ENTRY_CHIP_READ;
    txn->emv_fallback = 1;
    txn->emv_flags = O_EMV_CHIP_MALFUNCTION;
    txn->reject_reason = reason;
    card_put(txn, "offline_decline", "chipmalfunction");
    merge_card_data(txn, r);
}

// The EMV flags are assigned in a fixed order, so a later one replaces an earlier one: an answer
// with both goonline and needcomplete ends as O_EMV_NEED_COMPLETE alone. When none of them is on,
// emv_flags keeps its value from the previous attempt.
int payment_success(o_txn_t *txn, DevResult &r, uint64_t *next) {
    if (flag_on(r, "goonline")) {
        txn->emv_flags = O_EMV_GO_ONLINE;
    }
    if (flag_on(r, "needcontinue")) {
        txn->emv_flags = O_EMV_NEED_CONTINUE;
    }
    if (flag_on(r, "needcomplete")) {
        txn->emv_flags = O_EMV_NEED_COMPLETE;
    }
    // Added with an or, unlike the three above, because it qualifies the flag already chosen and
    // must not replace it. It has to come after them or their assignments would wipe it out.
    if (flag_on(r, "ignore_complete_rsp")) {
        txn->emv_flags |= O_EMV_IGNORE_COMPLETE_RSP;
    }
    // A successful answer can still report that the chip could not be used. A malfunction is sent
    // through the completion, while "noaidmatch" only records fallback 2 and goes on to
    // ProcessingCard, the next state payment_outcome chose beforehand.
    const char *fb = r.get("emv_fallback");
    if (fb != nullptr) {
        ++txn->failed_insert;
        if (Q_str_caseeq(fb, "chipmalfunction")) {
            txn->emv_flags = O_EMV_CHIP_MALFUNCTION;
            card_put(txn, "offline_decline", "chipmalfunction");
            txn->entry_flags |= O_ENTRY_CHIP_FAILED;
            txn->emv_fallback = 1;
            *next = PaymentDevice::ProcessingEMVCompleteOperation;
        } else if (Q_str_caseeq(fb, "noaidmatch")) {
            txn->emv_fallback = 2;
        }
        // Removed after both comparisons, as fb was fetched from this same answer. The card data
        // gets its emv_fallback text from payment_processing instead.
        Q_hash_dict_remove(r.res, "emv_fallback");
    }
    // The merchant's language is put into the answer before the merge, so it reaches the card data
    // together with the rest. A language sent by the terminal is left alone.
    if (Q_str_isempty(r.get("language"))) {
        std::string l = merchant_language(txn);
        if (!l.empty() && r.res != nullptr) {
            Q_hash_dict_insert(r.res, "language", l.c_str());
        }
    }
    merge_card_data(txn, r);
    // A successful read raises its interface's counter too. Contactless is tested first because a
    // tapped chip can carry both the chip and the contactless flag, and it has to count as a tap.
    if (contactless(txn)) {
        ++txn->failed_tap;
    } else if ((txn->entry_flags & O_ENTRY_CHIP_READ) != 0) {
        ++txn->failed_insert;
    } else {
        ++txn->failed_swipe;
    }
    return Q_SM_NEXT;
}

// The facts about how the card was read are recorded before the result code is looked at, because
// the failure cases below use the contactless flag to choose which counter to raise.
int payment_outcome(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    txn->card_entry_running = false;
    const char *icc = r.get("icc");
    // The terminal may answer with a plain flag or with the chip data itself in hex; both mean the
    // chip was read. Clearing the fallback has to come before the switch, where payment_success or
    // a failure case may set it again.
    if (Q_str_istrue(icc) || is_hex(icc)) {
        txn->entry_flags |= O_ENTRY_CHIP_READ;
        txn->emv_fallback = 0;
    }
    if (Q_str_istrue(r.get("rfid"))) {
        txn->entry_flags |= O_ENTRY_CONTACTLESS;
        card_put(txn, "rfid", "yes");
    }
    const char *disabled = r.get("interface_disabled");
    if (disabled != nullptr) {
        // Base 0 lets the mask come in decimal or hex, so "16" and "0x10" both add bit 16. The
        // bits are or-ed in, so an interface excluded by an earlier attempt stays excluded.
        txn->excluded_modes |= static_cast<uint32_t>(strtoul(disabled, nullptr, 0));
        Q_hash_dict_remove(r.res, "interface_disabled");
    }
    // A tap that answers with track data read the stripe image, not the
    // chip: refused, and contactless is left out of the next request.
    if ((txn->entry_flags & O_ENTRY_READ_KIND) == O_ENTRY_CONTACTLESS &&
        (r.get("trackdata") != nullptr || r.get("e_trackdata") != nullptr)) {
        txn->excluded_modes |= O_ENTRY_TAP;
        ++txn->failed_tap;
        txn->reject_reason = O_REJECT_BAD_TAP;
        *next = PaymentDevice::DisplayingEntryFailureMessage;
        return Q_SM_NEXT;
    }
    *next = PaymentDevice::ProcessingCard;
    // The next state was preset to ProcessingCard, so a case returning Q_SM_NEXT without choosing
    // another goes there, as the over-limit tap does. Cases returning Q_SM_DONE or Q_SM_ERROR
    // leave next without effect.
    switch (r.code) {
    case QD_RESULT_SUCCESS:
        return payment_success(txn, r, next);
    case QD_RESULT_CANCEL:
        fill_language(txn, r);
        // Canceling a retry brings back the result the transaction had before it, with its receipt
        // and card data. The error return skips canceled(), which would otherwise report a cancel
        // in place of the restored result.
        if (txn->retry_snapshot.taken) {
            auto &s = txn->retry_snapshot;
            o_money_put_result(txn, s.result);
            txn->result_code = s.result_code;
            txn->outcome = s.outcome;
            // The current dictionaries are destroyed before the saved pointers replace them, or
            // they would leak.
            Q_hash_dict_destroy(txn->rcpt_data);
            txn->rcpt_data = s.rcpt_data;
            o_enc_dict_destroy(txn->card_data);
            txn->card_data = s.card_data;
            // The transaction owns these objects from here on. The snapshot's pointers are nulled
            // before clear() so that both do not hold the same object.
            s.result = s.rcpt_data = nullptr;
            s.card_data = nullptr;
            s.clear();
            return Q_SM_ERROR;
        }
        return canceled(txn);
    case QD_RESULT_CORRECTION:
        // A correction ends this machine as done, not as an error; the caller learns of it only
        // through this flag.
        txn->correction = true;
        return Q_SM_DONE;
    case QD_RESULT_TIMEOUT:
        return timed_out(txn, "Timeout waiting for card presentation");
    case QD_RESULT_BADREAD:
        // Without the contactless flag a bad read is counted as a swipe, since chip failures
        // arrive under their own result codes below.
        if (contactless(txn)) {
            ++txn->failed_tap;
            txn->reject_reason = O_REJECT_BAD_TAP;
        } else {
            ++txn->failed_swipe;
            txn->reject_reason = O_REJECT_BAD_SWIPE;
        }
        *next = PaymentDevice::DisplayingEntryFailureMessage;
        return Q_SM_NEXT;
    case QD_RESULT_BADPIN:
    case QD_RESULT_CARDDECLINE:
        offline_decline(txn, r);
        *next = PaymentDevice::ProcessingEMVCompleteOperation;
        return Q_SM_NEXT;
    case QD_RESULT_CARDREMOVED:
        return card_removed(txn, r);
    // A blocked card or application ends the entry outright: no counter is raised, no fallback is
    // set and no other read is offered.
    case QD_RESULT_CARDAPPBLOCKED:
        o_txn_set_result(txn, O_ERR_CARD_OR_APP_BLOCKED, "Card or app blocked");
        merge_card_data(txn, r);
        return Q_SM_ERROR;
    case QD_RESULT_UNSUPPORTEDCARD:
        // The inserted case also clears chip_seen, the opposite of the swiped-chip and failed-chip
        // cases, which set it. Fallback 2 stays on the transaction until a chip read resets it,
        // and payment_processing then writes it as "noaidmatch".
        if (contactless(txn)) {
            ++txn->failed_tap;
        } else {
            ++txn->failed_insert;
            txn->chip_seen = false;
        }
        txn->reject_reason = O_REJECT_UNSUPPORTED_CARD;
        txn->emv_fallback = 2;
        *next = PaymentDevice::DisplayingEntryFailureMessage;
        return Q_SM_NEXT;
    case QD_RESULT_CHIPCARDSWIPED:
        ++txn->failed_swipe;
        // Records that the card has a chip, although this read came from the stripe; the reject
        // reason is set for the message state that follows.
        txn->chip_seen = true;
        txn->reject_reason = O_REJECT_CHIP_CARD_SWIPED;
        *next = PaymentDevice::DisplayingEntryFailureMessage;
        return Q_SM_NEXT;
    case QD_RESULT_CHIPINACCESSIBLE:
    case QD_RESULT_FAILURE_ICC:
        // Both codes are handled as a failed insert; only the inaccessible chip also gets the
        // O_ENTRY_CHIP_FAILED mark.
        if (r.code == QD_RESULT_CHIPINACCESSIBLE) {
            txn->entry_flags |= O_ENTRY_CHIP_FAILED;
        }
        ++txn->failed_insert;
        chip_failed(txn, r, O_REJECT_BAD_INSERT);
        txn->chip_seen = true;
        *next = PaymentDevice::DisplayingEntryFailureMessage;
        return Q_SM_NEXT;
    // A failed tap is handled like a failed chip, including the malfunction flag and the chip-read
    // mark. The two codes differ only in the reject reason.
    case QD_RESULT_FAILURE_CLESS:
    case QD_RESULT_FAILURE_CLESS_2PCARD:
        ++txn->failed_tap;
        chip_failed(txn, r, r.code == QD_RESULT_FAILURE_CLESS ? O_REJECT_BAD_TAP : O_REJECT_BAD_TAP_2PCARD);
        *next = PaymentDevice::DisplayingEntryFailureMessage;
        return Q_SM_NEXT;
    case QD_RESULT_CLESS_OVERLIMIT:
        // The card entry ends without card data; the sale counts the empty
        // read (once) and asks again.
        ++txn->failed_tap;
        txn->reject_reason = O_REJECT_OVER_TRAN_LIMIT_TAP;
        return Q_SM_NEXT;
    case QD_RESULT_DEVICENOTLOADED:
        // One reload per transaction flag: a successful load leads back to StartPayment, so
        // without this test a terminal that stays unloaded would loop between loading and asking
        // for a card.
        if (txn->reload_tried) {
            o_txn_set_result(txn, O_ERR_DEVICE_NOT_LOADED, "Device not loaded");
            return Q_SM_ERROR;
        }
        // The result's code stays (its text is dropped): the load's first
        // step has the card taken out of a terminal that is not loaded.
        txn->result_code = O_ERR_DEVICE_NOT_LOADED;
        txn->loads_needed = 0xE;
        txn->reload_tried = true;
        *next = PaymentDevice::LoadingDevice;
        return Q_SM_NEXT;
    default: {
        // Both texts are copied into strings before the merge, so the message does not depend on
        // what the merge leaves in the answer. Without an "error" entry the same text appears
        // inside and after the parentheses.
        std::string first = r.error();
        const char *e = r.get("error");
        std::string second = !Q_str_isempty(e) ? e : first;
        merge_card_data(txn, r);
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failure - Payment: (%s) %s", first.c_str(),
                         second.c_str());
        return Q_SM_ERROR;
    }
    }
}

// Turns the numeric fallback into the text kept with the card data: 1 is a failed chip, 2 a chip
// without a matching application. With 0 no text is written.
int payment_processing(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->emv_fallback == 1) {
        card_put(txn, "emv_fallback", "chipmalfunction");
    } else if (txn->emv_fallback == 2) {
        card_put(txn, "emv_fallback", "noaidmatch");
    }
    return Q_SM_DONE;
}

// After a successful load the whole payment request is sent again; a failed load ends the card
// entry.
int post_load(void *, int status, uint64_t *next) {
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    *next = PaymentDevice::StartPayment;
    return Q_SM_NEXT;
}

// A failed read goes from the message to card removal, then to the completion, and post_complete
// decides whether to ask again. The next state is named because removal does not follow the
// message in the state order.
int post_message(void *, int status, uint64_t *next) {
    *next = PaymentDevice::WaitingForCardRemoval;
    return status == Q_SM_DONE ? Q_SM_NEXT : Q_SM_ERROR;
}

// Removal always hands over to the completion state, even where nothing was declined, because the
// decision to restart lies in post_complete.
int post_removal(void *, int status, uint64_t *next) {
    *next = PaymentDevice::ProcessingEMVCompleteOperation;
    return status == Q_SM_DONE ? Q_SM_NEXT : Q_SM_ERROR;
}

// Decides what follows a failed or declined read. A bad swipe with no EMV flags falls through to
// the last lines and starts the payment again, while an offline decline or a removed card ends in
// an error with its result kept.
int post_complete(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    if ((txn->emv_flags & O_EMV_CHIP_MALFUNCTION) != 0) {
        // Chip data, or no track data at all, means the card data still comes from the failed
        // chip, so another read is requested. Either plain or encrypted track data without "icc"
        // counts as the fallback read.
        if (card_has(txn, "icc") || (!card_has(txn, "trackdata") && !card_has(txn, "e_trackdata"))) {
            *next = PaymentDevice::StartPayment;
            return Q_SM_NEXT;
        }
        // The fallback read is in.
        txn->emv_flags = 0;
        // This mark belongs to the failed chip. Left in place it would go on with the fallback
        // read as if that card had been declined.
        o_enc_dict_remove(txn->card_data, "offline_decline");
        *next = PaymentDevice::ProcessingCard;
        return Q_SM_NEXT;
    }
    if ((txn->emv_flags & O_EMV_DECLINED_OFFLINE) != 0 || txn->result_code == O_ERR_EMV_CARD_REMOVED) {
        return Q_SM_ERROR;
    }
    *next = PaymentDevice::StartPayment;
    return Q_SM_NEXT;
}

/* ---- "Payment continue - device" ---- */

int continue_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Nothing is sent unless the chip was read and the terminal is waiting for a continuation.
    // Returning done lets a swiped or keyed card pass through this machine untouched.
    if ((txn->entry_flags & O_ENTRY_CHIP_READ) == 0 || (txn->emv_flags & O_EMV_NEED_CONTINUE) == 0) {
        return Q_SM_DONE;
    }
    // Either the chosen class or the card itself can make this a debit continuation, so a common
    // debit application counts even when the class does not say debit.
    bool debit = (txn->card_class & O_CLASSES_DEBIT) != 0 || QC_card_is_common_debit(txn->card);
    bool ext = (txn->flags & O_FLAG_EXTERNALSELECT) != 0;
    QD_result_t rc = QD_dev_payment_continue(
        txn->device, static_cast<uint64_t>(o_txn_calc_amount_num(txn)), debit, o_devices_update_status,
        ext ? o_devices_external_select : nullptr, o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - EMV Continue: %s", QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// The card built again from the chip data the continuation returned.
bool rebuild_from_chip(o_txn_t *txn, const Q_hash_dict_t *answer) {
    // Returns false only when the merchant's card ranges cannot be loaded. If the card itself
    // cannot be built, the previous card, type and class stay and the function still succeeds.
    QC_binranges_t *ranges = nullptr;
    char err[256] = {0};
    if (!o_txn_get_merchant_bins(txn, &ranges, err, sizeof err)) {
        o_cardtype_set_result(txn, O_ERR_FAILURE, nullptr, err);
        return false;
    }
    // A temporary plain copy of the card data, joined with the terminal's answer, is what the card
    // is built from. It holds sensitive values and is destroyed right after the build.
    Q_hash_dict_t *plain = o_enc_dict_to_unenc(txn->card_data);
    if (plain == nullptr) {
        plain = Q_hash_dict_create(8, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
    }
    if (answer != nullptr) {
        Q_hash_dict_copy_into(plain, answer);
    }
    QC_card_t *card = nullptr;
    int rc;
    {
        // The merchant's ranges refer to the global table once attached, so the shared lock is
        // held over attaching, building and destroying them. Letting go earlier could allow the
        // table to be replaced while it is in use.
        std::shared_lock lock(global_binrange_lock);
        if (global_binrange != nullptr) {
            QC_binranges_attach_parent(ranges, global_binrange);
        }
        rc = QC_card_create(&card, ranges, plain, nullptr, err, sizeof err);
        QC_binranges_destroy(ranges);
    }
    Q_hash_dict_destroy(plain);
    if (rc == 0 && card != nullptr) {
        QC_card_destroy(txn->card);
        txn->card = card;
        // Type 0 keeps the type known before. The class changes only for debit: Visa or Mastercard
        // debit gives plain debit, other debit gives both debit bits, and a credit type leaves the
        // chosen class as it was.
        uint32_t type = QC_card_cardtype(card);
        if (type != 0) {
            txn->card_type = type;
        }
        if ((type & (QC_CARDTYPE_VISADEBIT | QC_CARDTYPE_MCDEBIT)) != 0) {
            txn->card_class = O_CLASS_DEBIT;
        } else if ((type & QC_CARDTYPE_OTHERDEBIT) != 0) {
            txn->card_class = O_CLASS_DEBIT | O_CLASS_OTHERDEBIT;
        }
    }
    const Q_hash_dict_t *rcpt = QC_card_rcpt(txn->card);
    if (rcpt != nullptr) {
        if (txn->rcpt_data == nullptr) {
            txn->rcpt_data = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        }
        Q_hash_dict_copy_into(txn->rcpt_data, rcpt);
    }
    // The type may just have changed, so the standin and tab decisions are made again from the new
    // one.
    o_validate_standin_tab(txn);
    // Comes last, after the receipt fields have been copied out of the card.
    QC_card_clear_sensitive(txn->card);
    return true;
}

// The answer to the continuation is handled much like that of the first read, but there is no way
// back to another read: failures end the machine, and a decline still passes through the
// completion.
int continue_outcome(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (Q_str_istrue(r.get("rfid"))) {
        txn->entry_flags |= O_ENTRY_CONTACTLESS;
        card_put(txn, "rfid", "yes");
    }
    const char *icc = r.get("icc");
    if (Q_str_istrue(icc) || is_hex(icc)) {
        // Only hex data can rebuild the card; a plain flag just marks the chip as read. The
        // rebuild comes before the result code is checked, so a declined transaction also gets the
        // new card details.
        if (is_hex(icc) && !rebuild_from_chip(txn, r.res)) {
            return Q_SM_ERROR;
        }
        txn->entry_flags |= O_ENTRY_CHIP_READ;
        txn->emv_fallback = 0;
    }
    *next = PaymentContinueDevice::EndContinue;
    // EndContinue was preset as the next state, so a success finishes there; the declined case
    // overrides it to reach the completion.
    switch (r.code) {
    case QD_RESULT_SUCCESS:
        if (flag_on(r, "goonline")) {
            txn->emv_flags = O_EMV_GO_ONLINE;
        }
        if (flag_on(r, "needcomplete")) {
            txn->emv_flags = O_EMV_NEED_COMPLETE;
        }
        if (flag_on(r, "ignore_complete_rsp")) {
            txn->emv_flags |= O_EMV_IGNORE_COMPLETE_RSP;
        }
        merge_card_data(txn, r);
        return Q_SM_NEXT;
    case QD_RESULT_CANCEL: {
        const char *lang = r.get("language");
        if (!Q_str_isempty(lang)) {
            card_put(txn, "language", lang);
        }
        // Only the saved result, outcome and code are put back here. The transaction keeps its
        // current receipt and card data, unlike in payment_outcome, and the saved ones stay with
        // the snapshot for clear().
        if (txn->retry_snapshot.taken) {
            auto &s = txn->retry_snapshot;
            o_money_put_result(txn, s.result);
            s.result = nullptr;
            txn->outcome = s.outcome;
            txn->result_code = s.result_code;
            s.clear();
            return Q_SM_ERROR;
        }
        return canceled(txn);
    }
    case QD_RESULT_CORRECTION:
        txn->correction = true;
        return Q_SM_DONE;
    case QD_RESULT_TIMEOUT:
        return timed_out(txn, "Timeout continuing payment");
    case QD_RESULT_BADPIN:
    case QD_RESULT_CARDDECLINE:
        offline_decline(txn, r);
        *next = PaymentContinueDevice::ProcessingEMVCompleteOperation;
        return Q_SM_NEXT;
    case QD_RESULT_CARDREMOVED:
        return card_removed(txn, r);
    // A chip failing at this stage is a final bad read. No fallback is set, in contrast to the
    // same code in payment_outcome.
    case QD_RESULT_FAILURE_ICC:
        txn->entry_flags |= O_ENTRY_CHIP_READ;
        o_txn_set_result(txn, O_ERR_BAD_READ, "Chip read failure");
        merge_card_data(txn, r);
        return Q_SM_ERROR;
    default: {
        std::string first = r.error();
        const char *e = r.get("error");
        std::string second = !Q_str_isempty(e) ? e : first;
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failure - EMV Continue: (%s) %s", first.c_str(),
                         second.c_str());
        return Q_SM_ERROR;
    }
    }
}

// On a malfunction with track data and no "icc" the flags are cleared and the machine ends as
// done. Otherwise a successful completion moves on, unless the card was already removed, which
// ends in an error.
int continue_complete_post(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status == Q_SM_DONE && (txn->emv_flags & O_EMV_CHIP_MALFUNCTION) != 0) {
        if (card_has(txn, "icc") || (!card_has(txn, "trackdata") && !card_has(txn, "e_trackdata"))) {
            return Q_SM_NEXT_INSERTED;
        }
        txn->emv_flags = 0;
        return status;
    }
    (void)next;
    return status == Q_SM_DONE && txn->result_code != O_ERR_EMV_CARD_REMOVED ? Q_SM_NEXT : Q_SM_ERROR;
}

// The outcome of the removal itself is ignored. An offline decline has to end in an error even
// after the card was taken out properly, or the caller would carry on with a declined card.
int continue_removal_post(void *data, int, uint64_t *) {
    return (X(data)->emv_flags & O_EMV_DECLINED_OFFLINE) != 0 ? Q_SM_ERROR : Q_SM_NEXT;
}

// Ends the machine on the successful path, so the completion and removal states added after it are
// not run for an approved continuation.
int four(void *, uint64_t *) {
    return Q_SM_DONE;
}

/* ---- "Cancel EMV start" ---- */

int cancel_check(void *data, uint64_t *) {
    // Only a transaction still waiting for its continuation needs canceling. The flag is cleared
    // before the request is sent, so running this machine again ends at once and sends no second
    // cancel.
    o_txn_t *txn = X(data);
    if ((txn->emv_flags & O_EMV_NEED_CONTINUE) == 0) {
        return Q_SM_DONE;
    }
    txn->emv_flags &= ~O_EMV_NEED_CONTINUE;
    return Q_SM_NEXT;
}

int cancel_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // A refused cancel counts as done, since no event will come to wait for and the caller should
    // not fail over it.
    return QD_dev_payment_start_cancel(txn->device, o_devices_event_done, txn) == QD_RESULT_SUCCESS
               ? Q_SM_NEXT
               : Q_SM_DONE;
}

int cancel_process(void *data, uint64_t *) {
    // The terminal's answer is taken up but its code is not examined: the cancel ends as done
    // whatever was reported.
    DevResult r(X(data));
    return Q_SM_DONE;
}

/* ---- "Card request" ---- */

int request_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Card request has its own bit in the setting, apart from the one that allows unsupported
    // cards within a transaction, so either can be enabled alone.
    if ((o_settings_unsupportedcard_req_type() & O_UNSUPPORTEDCARD_CARDREQ) != 0) {
        return Q_SM_NEXT;
    }
    o_txn_set_result(txn, O_ERR_INVALID_PARAM, "request not enabled");
    return Q_SM_ERROR;
}

int request_swiped(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    // Only plain track data will do. A card that delivered just "e_trackdata" is refused, because
    // the purpose is to return readable data to the caller.
    if (!card_has(txn, "trackdata")) {
        o_txn_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, "Missing unencrypted trackdata");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int request_finish(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The test is the reverse of a sale's: a recognized card type is the failure. It keeps a
    // payment card's data out of the answer, as the response below copies the card data in plain
    // form into the result.
    if (txn->card_type != 0) {
        o_txn_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, "financial card");
        return Q_SM_ERROR;
    }
    o_state_cardclass_unsupportedcard_response(txn);
    return Q_SM_DONE;
}

} // namespace

// These pointers are read when the payment machines are built, so replacing one affects machines
// created afterwards and not one already built.
Q_state_machine_t *(*o_cardentry_load_flow)(void) = o_create_state_machine_device_load;
Q_state_machine_t *(*o_cardentry_emvcomplete_flow)(void) = o_create_state_machine_emvcomplete;

// Converts the setting from seconds to milliseconds. An unset value or one with other text after
// the number gives -1: "30" and "30 " give 30000, "30s" gives -1.
int64_t o_cardentry_cardwait_ms(void) {
    const char *v = o_settings_get_value(O_ORDANEL_CARDWAIT);
    if (Q_str_isempty(v)) {
        return -1;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this value's.
    errno = 0;
    char *end = nullptr;
    long long secs = strtoll(v, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\t')) {
        ++end;
    }
    if (end == v || end == nullptr || *end != '\0') {
        return -1;
    }
    // Checked before multiplying, because the product could overflow a signed 64-bit value. The
    // largest value that still fits is 9223372036854775 seconds; one more gives INT64_MAX. On
    // ERANGE the sign of the value picks the end.
    if (errno == ERANGE || secs > INT64_MAX / 1000) {
        return secs < 0 ? INT64_MIN : INT64_MAX;
    }
    if (secs < INT64_MIN / 1000) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(secs) * 1000;
}

// Both nested machines are built up front, although entry_start chooses just one of them for a
// given transaction.
Q_state_machine_t *o_create_state_machine_cardentry(void) {
    Q_state_machine_t *sm = machine("Card entry", CardEntry::name, Q_SM_FLAG_FLOW, O_STAGE_CARD);
    add(sm, CardEntry::StartingCardEntry, O_STAGE_CARD, "Starting card entry", entry_start);
    add_sub(sm, CardEntry::RequestingCard, O_STAGE_CARD, "Requesting card", o_create_state_machine_payment(),
            nullptr, sub_end);
    add_sub(sm, CardEntry::RequestingKeyedEntry, O_STAGE_KEYED, "Requesting keyed entry",
            o_create_state_machine_key(), nullptr, sub_end);
    return sm;
}

Q_state_machine_t *o_create_state_machine_payment(void) {
    Q_state_machine_t *sm = machine("Payment", Payment::name, Q_SM_FLAG_FLOW, O_STAGE_CARD);
    add(sm, Payment::StartingTransaction, O_STAGE_CARD, "Starting transaction", payment_choose);
    add_sub(sm, Payment::RequestingSwipe, O_STAGE_CARD, "Requesting swipe",
            o_create_state_machine_swipe_gui(), nullptr, sub_end);
    add_sub(sm, Payment::RequestingCard, O_STAGE_CARD, "Requesting card",
            o_create_state_machine_payment_device(), nullptr, sub_end);
    return sm;
}

// The first three states form one exchange with the terminal and must stay in this order:
// payment_start returns Q_SM_NEXT without naming a state and relies on the wait coming next. The
// later states are entered through a next state set by a handler.
Q_state_machine_t *o_create_state_machine_payment_device(void) {
    Q_state_machine_t *sm = machine("Payment - device", PaymentDevice::name, Q_SM_FLAG_FLOW, O_STAGE_CARD);
    add(sm, PaymentDevice::StartPayment, O_STAGE_CARD, "Requesting card", payment_start);
    add(sm, PaymentDevice::AwaitCard, O_STAGE_CARD, "Requesting card", wait_device);
    add(sm, PaymentDevice::ReadOutcome, O_STAGE_CARD, "Requesting card", payment_outcome);
    add(sm, PaymentDevice::ProcessingCard, "Processing card", payment_processing);
    add_sub(sm, PaymentDevice::LoadingDevice, O_STAGE_DEVICELOAD, "Loading device", o_cardentry_load_flow(),
            nullptr, post_load);
    add_sub(sm, PaymentDevice::DisplayingEntryFailureMessage, "Displaying entry failure message",
            o_create_state_machine_fallbackmessage(), nullptr, post_message);
    add_sub(sm, PaymentDevice::ProcessingEMVCompleteOperation, O_STAGE_EMVCOMPLETE,
            "Processing EMV complete operation", o_cardentry_emvcomplete_flow(), nullptr, post_complete);
    add_sub(sm, PaymentDevice::WaitingForCardRemoval, O_STAGE_REMOVECARD, "Waiting for card removal",
            o_create_state_machine_removecard(), nullptr, post_removal);
    return sm;
}

// When no continuation is needed the first state already ends the machine, so callers can run it
// for any card without checking first.
Q_state_machine_t *o_create_state_machine_payment_device_continue(void) {
    Q_state_machine_t *sm = machine("Payment continue - device", PaymentContinueDevice::name, Q_SM_FLAG_FLOW);
    add(sm, PaymentContinueDevice::SendContinue, "Processing entry", continue_request);
    add(sm, PaymentContinueDevice::AwaitContinue, O_STAGE_EMVFLOW, "Processing entry", wait_device);
    add(sm, PaymentContinueDevice::ContinueOutcome, O_STAGE_EMVFLOW, "Processing entry", continue_outcome);
    add(sm, PaymentContinueDevice::EndContinue, O_STAGE_EMVFLOW, "Processing entry", four);
    add_sub(sm, PaymentContinueDevice::ProcessingEMVCompleteOperation, O_STAGE_EMVCOMPLETE,
            "Processing EMV complete operation", o_cardentry_emvcomplete_flow(), nullptr,
            continue_complete_post);
    add_sub(sm, PaymentContinueDevice::WaitingForCardRemoval, O_STAGE_REMOVECARD, "Waiting for card removal",
            o_create_state_machine_removecard(), nullptr, continue_removal_post);
    return sm;
}

// The states run straight through, as no handler names a next state. Either of the first two can
// end the machine early as done, before there is anything to wait for.
Q_state_machine_t *o_create_state_machine_emvstartcancel(void) {
    Q_state_machine_t *sm = machine("Cancel EMV start", CancelEMVStart::name, Q_SM_FLAG_FLOW);
    add(sm, CancelEMVStart::CheckingIfCancelIsNecessary, "Checking if cancel is necessary", cancel_check);
    add(sm, CancelEMVStart::CancelingEMV, "Canceling EMV", cancel_request);
    add(sm, CancelEMVStart::WaitingForDeviceToCancelEMV, "Waiting for device to cancel EMV", wait_device);
    add(sm, CancelEMVStart::ProcessingEMVCancellation, "Processing EMV cancellation", cancel_process);
    return sm;
}

// The card type step has to stand between the swipe and the finish, because request_finish judges
// the card by the type found there.
Q_state_machine_t *o_create_state_machine_cardrequest(void) {
    Q_state_machine_t *sm = machine("Card request", CardRequest::name, Q_SM_FLAG_FLOW, O_STAGE_CARD);
    add(sm, CardRequest::StartingCardRequest, O_STAGE_CARD, "Starting card request", request_start);
    add_sub(sm, CardRequest::RequestingSwipe, O_STAGE_CARD, "Requesting swipe",
            o_create_state_machine_swipe(), nullptr, request_swiped);
    add_sub(sm, CardRequest::DeterminingCardtype, "Determining cardtype", o_create_state_machine_cardtype());
    add(sm, CardRequest::FinishingCardRequest, "Finishing card request", request_finish);
    return sm;
}
