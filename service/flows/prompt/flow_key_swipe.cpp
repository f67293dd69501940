// Card data taken without a chip or contactless read: keyed entry and a
// non-financial swipe, each on the payment terminal or on the operator
// dialog.  What either returns lands in the card-data store, where card
// typing and the payment-server request take it from.
#include "flows/prompt/prompt_util.h"

#include "gui/gui_bridge.h"

#include <corlane/text.h>

namespace {

using namespace ordanel::flow::prompt;
using ordanel::flow::add;
using ordanel::flow::add_cleanup;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;

// Actions that run a card transaction (txnrequest, txnquick, txnstart, tab).
constexpr uint64_t ACTIONS_CARD_TXN = 0x27;

// "Key" and "Swipe" choose between the terminal and the operator dialog.
#define CHOOSER_STATES(S)                                                                                    \
    S(Choose, 1)                                                                                             \
    S(OnDevice, 2)                                                                                           \
    S(OnGui, 3)
// Choose never falls through to the next number: its callback writes either OnDevice or OnGui into
// *next, so a run takes one of the two paths.
Q_SM_STATES(Chooser, CHOOSER_STATES)
#undef CHOOSER_STATES

// The dialog's entry page: shown, then its answer awaited.
#define GUI_ENTRY_STATES(S)                                                                                  \
    S(ShowPage, 1)                                                                                           \
    S(AwaitPage, 2)
Q_SM_STATES(GuiEntry, GUI_ENTRY_STATES)
#undef GUI_ENTRY_STATES

#define CLEANUP_GUI_STATES(S) S(ShowStatus, 1)
Q_SM_STATES(CleanupGui, CLEANUP_GUI_STATES)
#undef CLEANUP_GUI_STATES

/* ---- "Clean up GUI" ---- */

int show_gui_status(void *, int, uint64_t *) {
    o_gui_show_status();
    return Q_SM_NEXT;
}

/* ---- "Key" and "Swipe" ---- */

int key_choose(void *data, uint64_t *next) {
    // The terminal is used only when a device is present and O_FLAG_GUIONLY is clear. A device
    // with the flag set goes to the dialog, and so does a transaction without a device, so the
    // device path is never chosen here with a null device.
    o_txn_t *txn = X(data);
    *next = txn->device != nullptr && (txn->flags & O_FLAG_GUIONLY) == 0 ? Chooser::OnDevice : Chooser::OnGui;
    return Q_SM_NEXT;
}

// The default is the reverse of key_choose: the terminal is taken unless the dialog is claimed,
// feature bit 0x1 is set and there is no device, all three together. With a device present, a
// claimed dialog still gives OnDevice.
int swipe_choose(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    bool gui = txn->gui_claimed && (o_gui_features() & 0x1) != 0 && txn->device == nullptr;
    *next = gui ? Chooser::OnGui : Chooser::OnDevice;
    return Q_SM_NEXT;
}

/* ---- "Key - device" ---- */

int key_device_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The expiry date is asked for unless the flag turns it off, while the other two fields must
    // be turned on. With O_FLAG_CVV and O_FLAG_AVS set and O_FLAG_NOEXPDATE clear, the mask is 0x1
    // | 0x2 | 0x4 = 0x7; with only O_FLAG_NOEXPDATE set it is 0.
    uint32_t fields = 0;
    if ((txn->flags & O_FLAG_NOEXPDATE) == 0) {
        fields |= 0x1;
    }
    if ((txn->flags & O_FLAG_CVV) != 0) {
        fields |= 0x2;
    }
    if ((txn->flags & O_FLAG_AVS) != 0) {
        fields |= 0x4;
    }
    // The call only starts the entry. The completion gets txn as its argument, so the transaction
    // must outlive the pending request; the outcome is read later, in key_device_process.
    QD_result_t rc =
        QD_dev_keyed(txn->device, o_get_trantype(txn), static_cast<uint64_t>(o_txn_calc_amount_num(txn)),
                     fields, o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        return refused(txn, "Request Failure - Keyed", rc);
    }
    // Set only once the request has been accepted, so a refused request leaves the transaction
    // unmarked.
    txn->keyed_entry = true;
    return Q_SM_NEXT;
}

int key_device_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
        merge_card_data(txn, r);
        return Q_SM_NEXT;
    case QD_RESULT_CORRECTION:
        // A correction ends the flow with Q_SM_DONE and not with an error, and nothing is merged.
        // The flag is what tells the caller that this end brought no card data.
        txn->correction = true;
        return Q_SM_DONE;
    default:
        return not_done(txn, r, "Timeout waiting for keyed entry", "Failure - Keyed");
    }
}

/* ---- "Key - GUI" ---- */

int key_gui_show(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // These are the dialog's own bits and must not be mixed with the numeric mask of
    // key_device_request. The gift PIN can be asked for only here; the device request has no bit
    // for it.
    unsigned fields = 0;
    if ((txn->flags & O_FLAG_NOEXPDATE) == 0) {
        fields |= O_GUI_KEYED_EXPIRY;
    }
    if ((txn->flags & O_FLAG_GIFTPIN) != 0) {
        fields |= O_GUI_KEYED_GIFTPIN;
    }
    if ((txn->flags & O_FLAG_AVS) != 0) {
        fields |= O_GUI_KEYED_ZIP;
    }
    if ((txn->flags & O_FLAG_CVV) != 0) {
        fields |= O_GUI_KEYED_CVV;
    }
    // Cleared before the page is shown: an answer left from an earlier page would otherwise
    // satisfy key_gui_wait at once, and clearing it afterwards could wipe out a quick answer to
    // this page.
    txn->gui_answered = false;
    o_gui_show_keyed(fields, o_devices_wait_for_gui, txn, req(txn, "account"), req(txn, "expdate"),
                     req(txn, "zip"));
    return Q_SM_NEXT;
}

// A key that is present with an empty string counts as having no value, so a field the operator
// blanked is treated as cleared.
bool has_value(const Q_hash_dict_t *d, const char *key) {
    return !Q_str_isempty(Q_hash_dict_get(d, key));
}

int key_gui_wait(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Being woken is not enough to go on. The flag must be set and the entry must be a keyed one;
    // an answer of another type keeps the flow waiting.
    if (!txn->gui_answered || o_gui_entry_type() != O_GUI_ENTRY_KEYED) {
        return Q_SM_WAIT;
    }
    Q_hash_dict_t *entry = o_gui_entry_data();
    o_gui_show_status();
    // What the operator cleared on the page must not come back from the
    // request: the entry is the card data now.
    if (!has_value(entry, "account")) {
        Q_hash_dict_remove(txn->request, "account");
    }
    if (!has_value(entry, "expdate")) {
        Q_hash_dict_remove(txn->request, "expdate");
    }
    // The ZIP and security code are dropped only if the page asked for them. Without O_FLAG_AVS
    // the operator never saw a ZIP field, so a ZIP sent with the request stays.
    if ((txn->flags & O_FLAG_AVS) != 0 && !has_value(entry, "zip")) {
        Q_hash_dict_remove(txn->request, "zip");
    }
    // The key differs between the two dictionaries: the page's entry uses "cv", the request uses
    // "cvv".
    if ((txn->flags & O_FLAG_CVV) != 0 && !has_value(entry, "cv")) {
        Q_hash_dict_remove(txn->request, "cvv");
    }
    o_enc_dict_merge_dict(&txn->card_data, entry);
    return Q_SM_DONE;
}

/* ---- "Swipe - device" ---- */

int swipe_device_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    QD_result_t rc = QD_dev_nonfinancial_swipe(txn->device, o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Request Failure - Swipe", rc);
}

int swipe_device_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
        merge_card_data(txn, r);
        return Q_SM_NEXT;
    case QD_RESULT_CORRECTION:
        txn->correction = true;
        return Q_SM_DONE;
    // A bad read gets its own result code, so callers can tell it from a timeout or another
    // failure, which both go through not_done.
    case QD_RESULT_BADREAD:
        o_txn_set_result(txn, O_ERR_BAD_READ, "Bad read");
        return Q_SM_ERROR;
    default:
        return not_done(txn, r, "Timeout waiting for swipe", "Failure - Swipe");
    }
}

/* ---- "Swipe - GUI" ---- */

int swipe_gui_show(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Same order as in key_gui_show: reset first, then show, so that only an answer to this page
    // counts.
    txn->gui_answered = false;
    o_gui_show_swipe(o_devices_wait_for_gui, txn);
    return Q_SM_NEXT;
}

int swipe_gui_wait(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!txn->gui_answered || o_gui_entry_type() != O_GUI_ENTRY_SWIPE) {
        return Q_SM_WAIT;
    }
    o_enc_dict_merge_dict(&txn->card_data, o_gui_entry_data());
    o_gui_show_status();
    // A card swiped at the dialog of a merchant without chip readers is
    // sent as read on a terminal that has none.
    const o_merchinfo *mi = txn->merchinfo;
    // The presence of the "nochip" key is what counts, whatever its value. Missing merchant data
    // or missing flags mean false.
    bool nochip =
        mi != nullptr && mi->merch_flags != nullptr && Q_hash_dict_get(mi->merch_flags, "nochip") != nullptr;
    // Any shared bit is enough: action 0x20 & 0x27 is 0x20 and passes, while 0x08 & 0x27 is 0 and
    // leaves nochipterm as it was. The flag is never cleared here.
    if ((txn->action & ACTIONS_CARD_TXN) != 0 && nochip) {
        txn->nochipterm = true;
    }
    return Q_SM_DONE;
}

// The first state of a dialog flow carries "Clean up GUI", which puts the
// dialog back on its status page however the flow ends.
Q_state_machine_t *gui_flow(uint64_t stage, const char *name, const char *d1, Q_state_machine_cb show,
                            const char *d2, Q_state_machine_cb wait) {
    Q_state_machine_t *sm = machine(name, GuiEntry::name, Q_SM_FLAG_FLOW, stage);
    Q_state_machine_t *cm = o_create_state_machine_cleanup_gui();
    add(sm, GuiEntry::ShowPage, stage, d1, show, cm);
    // The builder's machine belongs to its caller, so this copy is released once it has been added
    // to the state.
    Q_state_machine_destroy(cm);
    add(sm, GuiEntry::AwaitPage, stage, d2, wait);
    return sm;
}

// Both sub-flows are built before the machine runs, whichever one is used later; the choice is
// made by the choose callback at run time, from the transaction as it stands then.
Q_state_machine_t *chooser(uint64_t stage, const char *name, const char *d1, Q_state_machine_cb choose,
                           const char *d2, Q_state_machine_t *gui, Q_state_machine_t *device) {
    Q_state_machine_t *sm = machine(name, Chooser::name, Q_SM_FLAG_FLOW, stage);
    add(sm, Chooser::Choose, stage, d1, choose);
    add_sub(sm, Chooser::OnGui, stage, d2, gui, nullptr, sub_end);
    add_sub(sm, Chooser::OnDevice, stage, d2, device, nullptr, sub_end);
    return sm;
}

} // namespace

Q_state_machine_t *o_create_state_machine_cleanup_gui(void) {
    Q_state_machine_t *cm = machine("Clean up GUI", CleanupGui::name, O_SM_NO_FLAGS);
    add_cleanup(cm, CleanupGui::ShowStatus, "Showing GUI status screen", show_gui_status);
    return cm;
}

Q_state_machine_t *o_create_state_machine_key(void) {
    return chooser(O_STAGE_KEYED, "Key", "Starting keyed entry", key_choose, "Requesting keyed entry",
                   o_create_state_machine_key_gui(), o_create_state_machine_key_device());
}

Q_state_machine_t *o_create_state_machine_key_device(void) {
    const char *d = "Requesting keyed entry";
    // Only the request and process steps are passed in. Unlike the dialog flow, this one has no
    // wait callback of its own; the same text serves for all three states.
    return three_states(O_STAGE_KEYED, "Key - device", d, d, d, key_device_request, key_device_process);
}

Q_state_machine_t *o_create_state_machine_key_gui(void) {
    return gui_flow(O_STAGE_KEYED, "Key - GUI", "Requesting keyed entry", key_gui_show,
                    "Waiting for keyed entry", key_gui_wait);
}

Q_state_machine_t *o_create_state_machine_swipe(void) {
    return chooser(O_STAGE_CARD, "Swipe", "Request swipe", swipe_choose, "Requesting swipe",
                   o_create_state_machine_swipe_gui(), o_create_state_machine_swipe_device());
}

Q_state_machine_t *o_create_state_machine_swipe_device(void) {
    const char *d = "Requesting swipe";
    return three_states(O_STAGE_CARD, "Swipe - device", d, d, d, swipe_device_request, swipe_device_process);
}

Q_state_machine_t *o_create_state_machine_swipe_gui(void) {
    return gui_flow(O_STAGE_CARD, "Swipe - GUI", "Requesting swipe", swipe_gui_show, "Waiting for swipe",
                    swipe_gui_wait);
}
