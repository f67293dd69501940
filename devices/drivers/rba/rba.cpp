// The rba device type: Ingenico terminals that run the RBA application, and
// the core the upp type shares under its dialect (upp/upp.cpp).  Creation
// fills the handle's settings and the slots whose work exists;
// every operation entry point makes its checks in a fixed order (handle,
// firmware, EMV state), clears and fills the per-operation state, and
// leaves the operation's flow on the handle.
#include "rba/rba_card.h"
#include "rba/rba_flows.h"
#include "rba/rba_int.h"
#include "rba/rba_prompt.h"

#include "messaging.h"
#include "qd_driver_create.h"
#include "qd_drivers.h"

#include <corlane/codec.h>
#include <corlane/text.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace rbaf;

namespace {

// The checks of the slot table, in their order.
enum Check : unsigned { NONE = 0, TRANS = 1, NO_EMV = 2, NEEDS_EMV = 4 };

// The largest amounts (cents) the kernel's fixed-width fields can carry:
// 9F02 holds twelve digits, the payment type message ("04.") nine.  A
// larger amount would be written wider than its field and read wrong.
constexpr uint64_t MAX_KERNEL_AMOUNT = 999999999999ULL;
// The tighter of the two limits guards payment begin and continue. An amount of 1000000000 cents
// is refused by both of those, yet payment start takes it, since that one tests against
// MAX_KERNEL_AMOUNT.
constexpr uint64_t MAX_PAYTYPE_AMOUNT = 999999999ULL;

// Tests the bits set in `what` and returns the result of the first test that fails. Even NONE
// demands a handle with driver data. With TRANS and NO_EMV both set, a terminal that fails both
// reports VERSIONNOTSUPPORTED, not CANNOTRUN.
QD_result_t check(QD_t *h, unsigned what) {
    if (h == nullptr || data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if ((what & TRANS) != 0 && data(h)->can_run_trans == 0) {
        return QD_RESULT_VERSIONNOTSUPPORTED;
    }
    if ((what & NO_EMV) != 0 && QD_dev_rba_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    // The mirror image of the test before it, with the same result code. A slot asks for one of
    // the two at most: with both bits set, no call could pass.
    if ((what & NEEDS_EMV) != 0 && !QD_dev_rba_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    return QD_RESULT_SUCCESS;
}

// Runs an operation's own part once its checks pass.
template <class Part> QD_result_t checked(QD_t *h, unsigned what, Part part) {
    // The part is not called after a failed check, so the lambdas given to this helper and to
    // fresh may use data(h) without testing it for null.
    QD_result_t r = check(h, what);
    return r != QD_RESULT_SUCCESS ? r : part();
}

// The same with the operation state cleared first; `full` false keeps what
// an EMV transaction in progress still needs.
template <class Part> QD_result_t fresh(QD_t *h, unsigned what, Part part, bool full = true) {
    // The clearing sits inside the checked part, so a refused call leaves the state of earlier
    // work untouched. It also comes before part(), which stores the new arguments; the other way
    // round they would be wiped before the flow could read them.
    return checked(h, what, [&]() -> QD_result_t {
        QD_dev_rba_clear_state(h, full);
        return part();
    });
}

using qd::install;

// The free functions here take void * because each is stored beside its pointer by
// Q_hash_multi_u64_insert_ptr. Pairing a pointer with the wrong one would destroy it as another
// type.
void list_u64_free(void *p) {
    Q_list_u64_destroy(static_cast<Q_list_u64_t *>(p));
}
void list_str_free(void *p) {
    Q_list_str_destroy(static_cast<Q_list_str_t *>(p));
}
void dict_free(void *p) {
    Q_hash_dict_destroy(static_cast<Q_hash_dict_t *>(p));
}

// Null text is stored as an empty string, so the key is there either way. A slot that has to tell
// "not given" from "empty" must skip the call, as QD_dev_rba_pin does for the account.
void put_str(QD_t *h, uint64_t key, const char *text) {
    Q_hash_multi_u64_insert_str(st(h), key, text != nullptr ? text : "");
}

// Encodes the text without its closing zero byte, so "ABC" gives "QUJD". The text must not be
// null, since strlen reads it; the callers refuse empty data first. A failed encoding comes back
// as an empty string.
std::string base64_text(const char *text) {
    char *t = Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, text, std::strlen(text), 0);
    std::string out = t != nullptr ? t : "";
    Q_free(t);
    return out;
}

// Sends the pending pole text, or clears the pole display when none is
// pending.  The terminal only acknowledges these.
void pole_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    // The argument is the handle that QD_dev_rba_connected gave the timer. This runs later from
    // the event loop, so the handle's condition is tested again here and nothing is sent while it
    // is being freed or has no driver state.
    auto *h = static_cast<QD_t *>(arg);
    if (h->freeing || h->driver_state == nullptr) {
        return;
    }
    const char *text = Q_hash_multi_u64_get_str_direct(st(h), RBA_POLE_TEXT);
    std::string msg;
    if (text == nullptr || *text == '\0') {
        msg = "15.8";
    } else {
        char var[8];
        // The number is padded to six digits, "000104", which with its closing zero takes seven of
        // the eight bytes. The text "HI" therefore goes out as "28.90000104HI".
        std::snprintf(var, sizeof var, "%06u", 104u);
        msg = std::string("28.90") + var + text;
    }
    QD_messaging_add_message(h, msg.data(), msg.size());
    // Removed last, because the message is built from the text found under this key. With the
    // entry gone, another firing without new text takes the clearing branch.
    Q_hash_multi_u64_remove(st(h), RBA_POLE_TEXT);
}

} // namespace

extern "C" {

QD_DRIVER_DESCRIPTOR(rba, 3, 0x167u, "Ingenico iSC/iPP/iUN/iSMP (RBA)", "Ingenico", 0x1ffffe7u)

const qd::hid_ids_t *QD_dev_hid_ids_rba(void) {
    // The 5 in the table below counts these product ids; adding one here means raising that number
    // too, or the new id is never looked at.
    static const uint16_t pids0[] = {0x0071, 0x0072, 0x0073, 0x0074, 0x0076};
    static const qd::hid_ids_t ids[] = {{0x0B00, pids0, 5}, {0, nullptr, 0}};
    return ids;
}

const char *const *QD_dev_bluetooth_uuids_rba(void) {
    // The standard Bluetooth UUID of the Serial Port Profile. It names a kind of service and not a
    // maker, so other serial devices can announce it as well.
    static const char *const list[] = {"00001101-0000-1000-8000-00805F9B34FB", nullptr};
    return list;
}

const char *const *QD_dev_mfi_protocols_rba(void) {
    static const char *const list[] = {"com.ingenico.rba-terminal", nullptr};
    return list;
}

bool QD_dev_create_rba(QD_t *h) {
    return QD_dev_create_rba_dialect(h, &QD_rba_dialect);
}

// The slots both dialects fill alike; the card and prompt flows read the
// dialect's differences themselves, and the UPP type adds the approval it
// alone shows (upp/upp.cpp).
bool QD_dev_create_rba_dialect(QD_t *h, const QD_rba_dialect_t *dialect) {
    // Tested before anything is allocated or written, so a refused call leaves the handle as it
    // was.
    if (h == nullptr || dialect == nullptr) {
        return false;
    }
    // The dialect is recognised by its address, not its content. A copy of QD_upp_dialect would be
    // taken for the rba dialect here and get the shorter reconnect limit.
    bool upp = dialect == &QD_upp_dialect;
    // Owned by the handle through driver_data from here on; QD_dev_rba_destroy deletes it, which
    // is why that slot has to be filled below.
    auto *d = new QD_rba_t{};
    d->dialect = dialect;
    h->driver_data = d;
    // Has to come before the assignments: it empties the whole table, so that a slot not named
    // below holds nothing left over from before.
    h->slots = QD_slots_t{};
    h->slots.caps = QD_dev_rba_caps;
    h->slots.connected = QD_dev_rba_connected;
    h->slots.destroy = QD_dev_rba_destroy;
    h->slots.ms_key_load = QD_dev_rba_ms_key_load;
    h->slots.info = QD_dev_rba_info;
    h->slots.loas = QD_dev_rba_loas;
    h->slots.update_pole = QD_dev_rba_update_pole;
    h->slots.set_lang = QD_dev_rba_set_lang;
    h->slots.open = QD_dev_rba_open;
    h->slots.open_ipclient = QD_dev_rba_open_ipclient;
    h->slots.open_reboot = QD_dev_rba_open_reboot;
    h->slots.heartbeat = QD_dev_rba_heartbeat;
    h->slots.close = QD_dev_rba_close;
    h->slots.reboot = QD_dev_rba_reboot;
    h->slots.display_string = QD_dev_rba_display_string;
    h->slots.upload_file = QD_dev_rba_upload_file;
    h->slots.print = QD_dev_rba_print;
    h->slots.set_datetime = QD_dev_rba_set_datetime;
    h->slots.remove_card = QD_dev_rba_remove_card;
    h->slots.reset_state = QD_dev_rba_reset_state;
    h->slots.setup_io = QD_dev_rba_setup_io;
    h->slots.op_done = QD_dev_rba_op_done;
    h->slots.trace = QD_dev_rba_trace;
    h->slots.e2e_load = QD_dev_rba_e2e_load;
    h->slots.mac_generate = QD_dev_rba_mac_generate;
    h->slots.mac_verify = QD_dev_rba_mac_verify;
    h->slots.get_loadid = QD_dev_rba_get_loadid;
    h->slots.load = QD_dev_rba_load;
    h->slots.get_credentials = QD_dev_rba_get_credentials;
    h->slots.pin = QD_dev_rba_pin;
    h->slots.input = QD_dev_rba_input;
    h->slots.confirm = QD_dev_rba_confirm;
    h->slots.select_list = QD_dev_rba_select_list;
    h->slots.cardclass = QD_dev_rba_cardclass;
    h->slots.select_amount = QD_dev_rba_select_amount;
    h->slots.signature = QD_dev_rba_signature;
    h->slots.payment_begin = QD_dev_rba_payment_begin;
    h->slots.payment_start = QD_dev_rba_payment_start;
    h->slots.payment_start_cancel = QD_dev_rba_payment_start_cancel;
    h->slots.payment_continue = QD_dev_rba_payment_continue;
    h->slots.payment_complete = QD_dev_rba_payment_complete;
    h->slots.nonfinancial_swipe = QD_dev_rba_nonfinancial_swipe;
    h->slots.keyed = QD_dev_rba_keyed;
    h->reconnect_interval_ms = 1000;
    // With one second between attempts this allows about ten minutes for upp and three and a half
    // for rba, not counting the time the attempts themselves take.
    h->reconnect_attempts = upp ? 600 : 210;
    h->reconnect_after_reboot = true;
    h->baud = 115200;
    h->flow_control = 0;
    h->serial_mode = 0;
    h->fan_resend_ms = 3000;
    return true;
}

// ---- at-once slots ----

QD_result_t QD_dev_rba_connected(QD_t *h, Q_event_t *loop) {
    QD_rba_t *d = data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The slot can run again on a later connection. Dropping the old timer first keeps two timers
    // from serving one handle, and clearing the pointer matters when no loop is given, since
    // update_pole and destroy test it.
    if (d->pole_timer != nullptr) {
        Q_event_timer_remove(d->pole_timer);
        d->pole_timer = nullptr;
    }
    if (loop != nullptr) {
        d->pole_timer = Q_event_timer_add(loop, pole_timer_cb, h);
        // One firing for each start: the timer is made here, and QD_dev_rba_update_pole starts it
        // when there is a text to send or a display to clear.
        Q_event_timer_set_firecount(d->pole_timer, 1);
    }
    return QD_RESULT_SUCCESS;
}

void QD_dev_rba_destroy(QD_t *h) {
    QD_rba_t *d = data(h);
    if (d == nullptr) {
        return;
    }
    // The timer's callback holds the handle as its argument, so the timer must be gone before the
    // driver data is deleted.
    if (d->pole_timer != nullptr) {
        Q_event_timer_remove(d->pole_timer);
    }
    delete d;
    h->driver_data = nullptr;
}

// Ignores the three texts, sends nothing to the terminal and installs no flow. As no flow will set
// the outcome, it is written to h->result here as well as returned.
QD_result_t QD_dev_rba_ms_key_load(QD_t *h, const char *, const char *, const char *) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_rba_info(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_dict_destroy(h->result_dict);
    // The result is a duplicate, so that destroying or changing it leaves h->info intact for the
    // next call. When nothing is known about the terminal yet, the caller gets an empty dictionary
    // and still success.
    h->result_dict = h->info != nullptr ? Q_hash_dict_duplicate(h->info) : Q_hash_dict_create(16, 75, 0);
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

// Stores the text and leaves the sending to pole_timer_cb, so it installs no flow and can run
// while another operation waits for a card. A null text is stored as empty and clears the display.
QD_result_t QD_dev_rba_update_pole(QD_t *h, const char *text) {
    QD_rba_t *d = data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (!QD_rba_model_can_pole(d->model)) {
        return QD_RESULT_FUNCNOTSUPPORTED;
    }
    put_str(h, RBA_POLE_TEXT, text);
    bool card_request = false;
    if (Q_hash_multi_u64_get_bool(st(h), RBA_CARD_REQUEST, &card_request) && card_request &&
        h->op_timer != nullptr && Q_event_timer_get_status(h->op_timer)) {
        // The customer is still busy at the terminal: the wait for the card
        // starts over.
        Q_event_timer_reset(h->op_timer, Q_EVENT_TIMER_KEEP);
    }
    // A delay of zero lets the callback run from the event loop and not inside this call. Success
    // therefore means the text was accepted, not that the terminal has shown it. Without a timer
    // the text is only stored.
    if (d->pole_timer != nullptr) {
        Q_event_timer_start(d->pole_timer, 0);
    }
    return QD_RESULT_SUCCESS;
}

// Work is needed only for an rba terminal on a HID connection. In the other cases the condition
// stops before QD_dev_rba_setup_io_hid is called, and the result is success.
QD_result_t QD_dev_rba_setup_io(QD_t *h, Q_io_t *io) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // UPP terminals have no USB HID link: nothing to set up.
    if (!QD_dev_rba_is_upp(h) && h->conn == QD_CONN_HID && !QD_dev_rba_setup_io_hid(h, io)) {
        return QD_RESULT_GENERICFAIL;
    }
    return QD_RESULT_SUCCESS;
}

void QD_dev_rba_op_done(QD_t *h, int reason) {
    if (QD_rba_t *d = data(h); d != nullptr) {
        // Takes off the mark that QD_dev_rba_e2e_load sets, whatever the reason the operation
        // ended, so that it does not carry over to the next one.
        d->hide_io = nullptr;
    }
    // A finished operation keeps the EMV state: one transaction spans
    // payment start, continue and complete.
    QD_dev_rba_clear_state(h, reason != QD_OP_DONE_FINISHED);
}

// ---- device management ----

QD_result_t QD_dev_rba_set_lang(QD_t *h) {
    return fresh(h, NO_EMV, [&]() -> QD_result_t { return install(h, QD_dev_rba_flow_set_lang()); });
}

QD_result_t QD_dev_rba_open(QD_t *h) {
    return fresh(h, NONE, [&]() -> QD_result_t {
        // Opening also drops the state that the ordinary clearing leaves in place.
        // QD_dev_rba_open_reboot does not do this, so that state lives through an open after a
        // reboot.
        QD_dev_rba_clear_state_persist(h);
        return install(h, QD_dev_rba_dialect(h)->open_card_removal ? QD_dev_rba_flow_open()
                                                                   : QD_dev_upp_flow_open());
    });
}

QD_result_t QD_dev_rba_open_ipclient(QD_t *h) {
    return fresh(h, NONE, [&]() -> QD_result_t {
        QD_dev_rba_clear_state_persist(h);
        return install(h, QD_dev_rba_flow_open_ipclient());
    });
}

QD_result_t QD_dev_rba_open_reboot(QD_t *h) {
    return fresh(h, NONE, [&] { return install(h, QD_dev_rba_flow_open_reboot()); });
}

QD_result_t QD_dev_rba_heartbeat(QD_t *h) {
    return fresh(h, NONE, [&] { return install(h, QD_dev_rba_flow_heartbeat()); });
}

// A terminal whose link is gone (it rebooted after a package) cannot be
// asked anything: the framework then only disconnects.
QD_result_t QD_dev_rba_close(QD_t *h) {
    // Uses checked and not fresh so that the link is tested before the clearing: a NOTOPEN answer
    // leaves the operation state alone.
    return checked(h, NONE, [&]() -> QD_result_t {
        if (!h->connected) {
            return QD_RESULT_NOTOPEN;
        }
        QD_dev_rba_clear_state(h, true);
        return install(h, QD_dev_rba_flow_close());
    });
}

QD_result_t QD_dev_rba_reboot(QD_t *h) {
    return fresh(h, NONE, [&] { return install(h, QD_dev_rba_flow_reboot()); });
}

QD_result_t QD_dev_rba_remove_card(QD_t *h) {
    return fresh(h, NONE, [&] { return install(h, QD_dev_rba_flow_remove_card()); });
}

// Resets both sides: fresh clears the state kept here, and the flow clears the terminal's screen.
// It asks for no particular EMV state, so it is accepted in the middle of a transaction.
QD_result_t QD_dev_rba_reset_state(QD_t *h) {
    return fresh(h, NONE, [&] { return install(h, QD_dev_rba_flow_clear_screen()); });
}

QD_result_t QD_dev_rba_set_datetime(QD_t *h, int64_t seconds) {
    return fresh(h, NO_EMV, [&]() -> QD_result_t {
        Q_hash_multi_u64_insert_int(st(h), RBA_DATETIME, seconds);
        return install(h, QD_dev_rba_flow_set_datetime());
    });
}

// ---- payment ----

QD_result_t QD_dev_rba_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces) {
    if (amount > MAX_PAYTYPE_AMOUNT) {
        // The refusal goes through checked so that a null handle or unsuitable firmware is still
        // reported with its own code before the amount is. As fresh is not used, nothing is
        // cleared.
        return checked(h, TRANS, [] { return QD_RESULT_INVALIDUSE; });
    }
    return fresh(h, TRANS, [&]() -> QD_result_t {
        Q_hash_multi_u64_insert_uint(st(h), RBA_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(st(h), RBA_AMOUNT, amount);
        Q_hash_multi_u64_insert_uint(st(h), RBA_INTERFACES, interfaces);
        // Whether the card is debit is settled later: QD_dev_rba_payment_continue stores the
        // caller's value under the same key.
        Q_hash_multi_u64_insert_bool(st(h), RBA_IS_DEBIT, false);
        return install(h, QD_dev_rba_is_upp(h) ? QD_dev_upp_flow_payment_begin()
                                               : QD_dev_rba_flow_payment_begin());
    });
}

QD_result_t QD_dev_rba_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                     uint32_t interfaces, int64_t timeout_ms) {
    if (amount > MAX_KERNEL_AMOUNT) {
        return checked(h, TRANS, [] { return QD_RESULT_INVALIDUSE; });
    }
    return fresh(h, TRANS, [&]() -> QD_result_t {
        Q_hash_multi_u64_insert_uint(st(h), RBA_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(st(h), RBA_AMOUNT, amount);
        Q_hash_multi_u64_insert_uint(st(h), RBA_INTERFACES, interfaces);
        // A negative timeout selects the default RBA_TIMEOUT_CARD, while zero is stored as zero
        // and does not mean the default.
        Q_hash_multi_u64_insert_uint(st(h), RBA_CARD_WAIT_MS,
                                     timeout_ms < 0 ? RBA_TIMEOUT_CARD : static_cast<uint64_t>(timeout_ms));
        // A zero amount counts as quick removal whatever the caller asked for.
        // QD_dev_rba_payment_complete reads this flag again, so it has to outlast the start
        // operation.
        Q_hash_multi_u64_insert_bool(st(h), RBA_QUICK_REMOVE, quick_remove || amount == 0);
        return install(h, QD_dev_rba_is_upp(h) ? QD_dev_upp_flow_payment_start()
                                               : QD_dev_rba_flow_payment_start());
    });
}

QD_result_t QD_dev_rba_payment_start_cancel(QD_t *h) {
    // Uses checked and not fresh, so the state of the transaction being cancelled is still there
    // for the cancel flow. Outside an EMV transaction the answer is CANNOTRUN.
    return checked(h, TRANS | NEEDS_EMV,
                   [&]() -> QD_result_t { return install(h, QD_dev_rba_flow_emv_start_cancel()); });
}

QD_result_t QD_dev_rba_payment_continue(QD_t *h, uint64_t amount, bool is_debit) {
    if (amount > MAX_PAYTYPE_AMOUNT) {
        // Refused before anything is cleared: the transaction on the
        // terminal stays as it was, for the caller to cancel.
        return checked(h, TRANS | NEEDS_EMV, [] { return QD_RESULT_INVALIDUSE; });
    }
    // The closing false makes the clearing partial. What payment start stored for the transaction,
    // such as the quick-remove flag, is needed again by payment complete; a full clearing here
    // would lose it.
    return fresh(
        h, TRANS | NEEDS_EMV,
        [&]() -> QD_result_t {
            Q_hash_multi_u64_insert_uint(st(h), RBA_AMOUNT, amount);
            Q_hash_multi_u64_insert_bool(st(h), RBA_IS_DEBIT, is_debit);
            return install(h, QD_dev_rba_is_upp(h) ? QD_dev_upp_flow_payment_continue()
                                                   : QD_dev_rba_flow_payment_continue());
        },
        false);
}

QD_result_t QD_dev_rba_payment_complete(QD_t *h, const char *icc, bool offline) {
    return fresh(
        h, TRANS | NEEDS_EMV,
        [&]() -> QD_result_t {
            bool quick = false;
            // Depends on the partial clearing asked for at the end of this call and in payment
            // continue. If the key is missing, quick stays false and the host's answer is used as
            // given.
            if (Q_hash_multi_u64_get_bool(st(h), RBA_QUICK_REMOVE, &quick) && quick) {
                // A quick-remove card has left the reader: the host's answer cannot
                // reach it, so the terminal is told the issuer approved offline.
                put_str(h, RBA_HOST_ICC, "8A025A33");
                Q_hash_multi_u64_insert_bool(st(h), RBA_HOST_OFFLINE, false);
            } else {
                put_str(h, RBA_HOST_ICC, icc);
                Q_hash_multi_u64_insert_bool(st(h), RBA_HOST_OFFLINE, offline);
            }
            return install(h, QD_dev_rba_flow_payment_complete());
        },
        false);
}

QD_result_t QD_dev_rba_nonfinancial_swipe(QD_t *h) {
    return checked(h, TRANS, [&]() -> QD_result_t {
        // The zero amount makes payment start set the quick-remove flag despite the false passed
        // here, and -1 selects the default card wait. The state is cleared inside that call, so
        // this slot needs only checked.
        return QD_dev_rba_payment_start(h, QD_TRANTYPE_NONFINANCIAL, 0, false, QD_INTERFACE_MSR, -1);
    });
}

// ---- prompts ----

QD_result_t QD_dev_rba_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t {
        Q_hash_multi_u64_insert_uint(st(h), RBA_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(st(h), RBA_AMOUNT, amount);
        Q_hash_multi_u64_insert_uint(st(h), RBA_KEYED_VERIFY, verify);
        return install(h, QD_dev_rba_flow_payment_keyed());
    });
}

QD_result_t QD_dev_rba_pin(QD_t *h, const char *account, int pin_type) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t {
        // Without an account the key stays absent, because put_str would turn null into an empty
        // account.
        if (account != nullptr) {
            put_str(h, RBA_PIN_ACCOUNT, account);
        }
        Q_hash_multi_u64_insert_uint(st(h), RBA_PIN_TYPE, static_cast<uint64_t>(pin_type));
        return install(h, QD_dev_rba_flow_pin());
    });
}

QD_result_t QD_dev_rba_signature(QD_t *h) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t { return install(h, QD_dev_rba_flow_signature()); });
}

QD_result_t QD_dev_rba_input(QD_t *h, int input_type) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t {
        Q_hash_multi_u64_insert_uint(st(h), RBA_INPUT_TYPE, static_cast<uint64_t>(input_type));
        return install(h, QD_dev_rba_flow_input());
    });
}

QD_result_t QD_dev_rba_cardclass(QD_t *h, uint32_t classes) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t {
        Q_hash_multi_u64_insert_uint(st(h), RBA_CARD_CLASSES, classes);
        return install(h, QD_dev_rba_flow_cardclass());
    });
}

QD_result_t QD_dev_rba_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount,
                                     const Q_list_u64_t *amounts, bool allow_other) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t {
        Q_hash_multi_u64_insert_uint(st(h), RBA_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(st(h), RBA_AMOUNT, amount);
        // The flow runs after this call has returned, when the caller's list may be gone, so the
        // state keeps its own copy and frees it through list_u64_free. A null list becomes an
        // empty one, so the key is present either way.
        Q_list_u64_t *copy = amounts != nullptr ? Q_list_u64_duplicate(amounts) : Q_list_u64_create();
        Q_hash_multi_u64_insert_ptr(st(h), RBA_AMOUNT_LIST, copy, list_u64_free);
        Q_hash_multi_u64_insert_uint(st(h), RBA_SELECT_TYPE, static_cast<uint64_t>(list_type));
        Q_hash_multi_u64_insert_bool(st(h), RBA_ALLOW_OTHER, allow_other);
        return install(h, QD_dev_rba_flow_select_amount());
    });
}

QD_result_t QD_dev_rba_select_list(QD_t *h, const char *title, const Q_list_str_t *items) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t {
        put_str(h, RBA_TEXT, title);
        // Copied for the same reason as the amounts in QD_dev_rba_select_amount. A null list
        // becomes an empty one, and a null title an empty text.
        Q_list_str_t *copy = items != nullptr ? Q_list_str_duplicate(items) : Q_list_str_create(0);
        Q_hash_multi_u64_insert_ptr(st(h), RBA_LIST_ITEMS, copy, list_str_free);
        return install(h, QD_dev_rba_flow_select_list());
    });
}

QD_result_t QD_dev_rba_confirm(QD_t *h, const char *text, const char *long_text, int trantype,
                               uint64_t amount) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t {
        // One of the two texts is enough; the other is stored as empty. This test runs inside
        // fresh, so a call refused here has already cleared the previous operation state.
        if (Q_str_isempty(text) && Q_str_isempty(long_text)) {
            return QD_RESULT_INVALIDUSE;
        }
        put_str(h, RBA_TEXT, text);
        put_str(h, RBA_LONG_TEXT, long_text);
        Q_hash_multi_u64_insert_uint(st(h), RBA_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(st(h), RBA_AMOUNT, amount);
        return install(h, QD_dev_rba_flow_confirm());
    });
}

QD_result_t QD_dev_rba_display_string(QD_t *h, const char *text) {
    return fresh(h, NO_EMV, [&]() -> QD_result_t {
        // Bounded at the widest screen line of these terminals (the iWL25x's
        // and the Move's 40 characters), not at 24: the library's own texts
        // must show whole ("TRANSACTION NOT COMPLETED" is 25 characters, and
        // cut at 24 it read "... NOT COMPLETE").
        constexpr size_t kMaxChars = 40;
        std::string t = text != nullptr ? text : "";
        // The limit counts characters, but resize needs bytes, hence the offset. A text of 41
        // two-byte characters is 82 bytes long and is cut to 80, which keeps the last character
        // whole.
        if (Q_utf8_cnt(t.c_str()) > kMaxChars) {
            t.resize(Q_utf8_offset(t.c_str(), kMaxChars));
        }
        put_str(h, RBA_TEXT, t.c_str());
        // An empty or null text clears the screen in place of showing a blank message.
        return install(h, t.empty() ? QD_dev_rba_flow_clear_screen() : QD_dev_rba_flow_display_string());
    });
}

// ---- keys, MAC, files ----

QD_result_t QD_dev_rba_e2e_load(QD_t *h, const char *package, bool reload) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t {
        // The parsed fields pass to the operation state, which frees them through dict_free. A
        // package that gives none ends the call before the mark is set or a flow installed.
        Q_hash_dict_t *fields = QD_dev_rba_e2e_package(package);
        if (fields == nullptr) {
            return QD_RESULT_GENERICFAIL;
        }
        Q_hash_multi_u64_insert_ptr(st(h), RBA_E2E_FIELDS, fields, dict_free);
        if (reload) {
            Q_hash_multi_u64_insert_bool(st(h), RBA_FULL_LOAD, true);
        }
        // The key files go over the link during the whole load.
        data(h)->hide_io = "key package";
        QD_result_t r = install(h, QD_dev_rba_flow_e2e_load());
        // The mark is normally taken off by QD_dev_rba_op_done. A failed install has started no
        // flow, so it is undone here.
        if (r != QD_RESULT_SUCCESS) {
            data(h)->hide_io = nullptr;
        }
        return r;
    });
}

// Uses checked with NONE, so it is allowed during an EMV transaction and leaves that transaction's
// state in place. The same holds for QD_dev_rba_mac_verify.
QD_result_t QD_dev_rba_mac_generate(QD_t *h, const char *key, const char *mac_data, bool enhanced) {
    return checked(h, NONE, [&]() -> QD_result_t {
        if (Q_str_isempty(mac_data)) {
            return QD_RESULT_INVALIDUSE;
        }
        std::string encoded;
        bool upp = QD_dev_rba_is_upp(h);
        if (enhanced) {
            char *out = nullptr;
            char *tail = nullptr;
            if (!QD_dev_rba_mac_data_tail(mac_data, &out, &tail)) {
                return QD_RESULT_INVALIDUSE;
            }
            // Copied into the string before the buffer is freed. Both buffers from
            // QD_dev_rba_mac_data_tail are released here; the tail serves only the size in the
            // debug line.
            encoded = out;
            Q_free(out);
            // The data MACed may hold account data (base64 would hide it from
            // the card-number mask): the debug lines give sizes only.
            if (upp && tail != nullptr) {
                QD_dev_log(h, QD_LOG_DEBUG, "Formatted MACDATA: %zu bytes", std::strlen(tail));
            }
            Q_free(tail);
        } else {
            encoded = base64_text(mac_data);
        }
        put_str(h, RBA_MAC_KEY, key);
        put_str(h, RBA_MAC_DATA, encoded.c_str());
        if (upp) {
            QD_dev_log(h, QD_LOG_DEBUG, "Encoded MACDATA: %zu bytes", encoded.size());
        }
        return install(h, QD_dev_rba_flow_mac_generate());
    });
}

QD_result_t QD_dev_rba_mac_verify(QD_t *h, const char *key, const char *mac_data, const char *mac) {
    return checked(h, NONE, [&]() -> QD_result_t {
        if (Q_str_isempty(mac_data) || Q_str_isempty(mac)) {
            return QD_RESULT_INVALIDUSE;
        }
        put_str(h, RBA_MAC_KEY, key);
        put_str(h, RBA_MAC, mac);
        // Encodes the data whole, as the plain branch of QD_dev_rba_mac_generate does; there is no
        // enhanced form here. A null key is stored as empty, while data and MAC must both have
        // content.
        put_str(h, RBA_MAC_DATA, base64_text(mac_data).c_str());
        return install(h, QD_dev_rba_flow_mac_verify());
    });
}

QD_result_t QD_dev_rba_upload_file(QD_t *h, const uint8_t *bytes, size_t len, const char *name) {
    // The firmware check is left out, so a terminal that cannot run transactions can still be sent
    // files. During an EMV transaction the upload is refused.
    return fresh(h, NO_EMV, [&]() -> QD_result_t {
        if (!QD_dev_rba_prepare_file_upload_data(h, bytes, len, name)) {
            return QD_RESULT_INVALIDUSE;
        }
        return install(h, QD_dev_rba_flow_upload_file());
    });
}

QD_result_t QD_dev_rba_print(QD_t *h, const uint8_t *bytes, size_t len) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t {
        // A null pointer forces the length to zero whatever len says, so no bytes are read through
        // it. The parser belongs to the operation state, which frees it through parser_free.
        Q_hash_multi_u64_insert_ptr(st(h), RBA_SEND_DATA,
                                    Q_parser_create_data(bytes, bytes != nullptr ? len : 0), parser_free);
        return install(h, QD_dev_rba_flow_print());
    });
}

QD_result_t QD_dev_rba_get_loadid(QD_t *h) {
    return fresh(h, TRANS | NO_EMV,
                 [&]() -> QD_result_t { return install(h, QD_dev_rba_flow_get_loadid()); });
}

QD_result_t QD_dev_rba_load(QD_t *h, bool full) {
    return fresh(h, TRANS | NO_EMV, [&]() -> QD_result_t {
        // Stored only when true: after the clearing in fresh, a missing key stands for a load that
        // is not full. The reload flag of QD_dev_rba_e2e_load works the same way.
        if (full) {
            Q_hash_multi_u64_insert_bool(st(h), RBA_FULL_LOAD, true);
        }
        return install(h, QD_dev_rba_is_upp(h) ? QD_dev_upp_flow_load() : QD_dev_rba_flow_load());
    });
}

QD_result_t QD_dev_rba_get_credentials(QD_t *h) {
    return fresh(h, TRANS | NO_EMV,
                 [&]() -> QD_result_t { return install(h, QD_dev_rba_flow_get_credentials()); });
}

} // extern "C"
