// The pax device type: PAX terminals running the BroadPOS P2PE application
// over serial, IP or TLS.  Creation fills the handle's settings, the
// driver's record and the slots; each slot that starts an operation clears
// the per-operation state and leaves its flow, wrapped in the machine
// "Pax", on the handle.
#include "pax/pax_int.h"

#include "qd_driver_create.h"
#include "qd_drivers.h"

#include <string>
#include <strings.h>

namespace {

using qd::install;

// Has the void pointer signature that Q_hash_multi_u64_insert_ptr wants for freeing a stored
// value; QD_dev_pax_select_amount passes it along with its copy of the amounts.
void list_u64_free(void *p) {
    Q_list_u64_destroy(static_cast<Q_list_u64_t *>(p));
}

// A new transaction: its type, amount and whether the card may leave before
// the host answers (always for no amount: there is nothing to wait for).
void begin_transaction(QD_t *h, int trantype, uint64_t amount, bool quick_remove) {
    // The clearing comes first because it covers the very keys that are set below. For the same
    // reason callers add their own keys, such as PAX_INTERFACES or PAX_KEYED, only after this
    // function.
    QD_dev_pax_clear_state(h, true);
    // Types at or below QD_TRANTYPE_NONE are stored as 0; a negative int cast directly would turn
    // into a huge unsigned number.
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_TRANTYPE,
                                 trantype > QD_TRANTYPE_NONE ? static_cast<uint64_t>(trantype) : 0);
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_AMOUNT, amount);
    Q_hash_multi_u64_insert_bool(paxd::st(h), PAX_QUICK_REMOVE, quick_remove || amount == 0);
}

// The message "LOADING...".
constexpr int MSG_LOADING = 64;

// The capabilities of the A80, which differ from the other models' in one
// bit.
constexpr uint32_t CAPS_A80 = 16119687u;
// In hex this is E5F787 against F5F787 for the A80: the bit that differs is 0x100000.
constexpr uint32_t CAPS_OTHER = 15071111u;

} // namespace

extern "C" {

int QD_dev_messaging_type_pax(void) {
    return 1;
}

bool QD_dev_pax_can_sdk(void) {
    return false;
}

// There is nothing to set up without the SDK, so this reports success and start-up can go on.
bool QD_init_jni_pax_sdk(void) {
    return true;
}

// The two masks differ only in bit 0x200, the SDK connection. As QD_dev_pax_can_sdk returns false
// here, the answer is 0xc2.
uint32_t QD_dev_conns_pax(void) {
    // SDK connections only where the terminal SDK is present.
    return QD_dev_pax_can_sdk() ? 0x2c2u : 0xc2u;
}

// No terminal SDK on this platform: an SDK connection always fails.
int QD_dev_pax_sdk_create(Q_io_t **io) {
    if (io != nullptr) {
        *io = nullptr;
    }
    return QD_RESULT_DEVICE_UNSUPPORTED;
}

const char *QD_dev_model_pax(void) {
    return "PAX Q30/A60 BroadPOS P2PE";
}

const char *QD_dev_manuf_pax(void) {
    return "PAX Technology";
}

// The answer when no particular terminal is asked about. It equals CAPS_A80, which contains every
// bit of CAPS_OTHER, so it covers both groups of models; QD_dev_pax_caps gives the narrower answer
// for a handle.
uint32_t QD_dev_generic_capabilities_pax(void) {
    return 0xf5f787u;
}

// The common settings are made first, and a failure there returns before the driver's record is
// allocated. Afterwards the handle owns the record until QD_dev_pax_destroy.
bool QD_dev_create_pax(QD_t *h) {
    if (!qd::driver_create(h, {.baud = 9600,
                               .separate_writes = true,
                               .reconnect_interval_ms = 1000,
                               .reconnect_attempts = 60,
                               .reconnect_after_reboot = true})) {
        return false;
    }
    // The braces clear the record, so pole_timer is null until QD_dev_pax_connected adds a timer.
    h->driver_data = new QD_pax_t{};
    h->slots.caps = QD_dev_pax_caps;
    h->slots.connected = QD_dev_pax_connected;
    h->slots.open = QD_dev_pax_open;
    h->slots.close = QD_dev_pax_close;
    h->slots.reset_state = QD_dev_pax_reset_state;
    h->slots.destroy = QD_dev_pax_destroy;
    h->slots.info = QD_dev_pax_info;
    h->slots.loas = QD_dev_pax_loas;
    h->slots.update_pole = QD_dev_pax_update_pole;
    h->slots.setup_io = QD_dev_pax_setup_io;
    h->slots.display_string = QD_dev_pax_display_string;
    h->slots.pin = QD_dev_pax_pin;
    h->slots.signature = QD_dev_pax_signature;
    h->slots.input = QD_dev_pax_input;
    h->slots.payment_begin = QD_dev_pax_payment_begin;
    h->slots.payment_start = QD_dev_pax_payment_start;
    h->slots.payment_continue = QD_dev_pax_payment_continue;
    h->slots.payment_complete = QD_dev_pax_payment_complete;
    h->slots.nonfinancial_swipe = QD_dev_pax_nonfinancial_swipe;
    h->slots.keyed = QD_dev_pax_keyed;
    h->slots.load = QD_dev_pax_load;
    h->slots.get_loadid = QD_dev_pax_get_loadid;
    h->slots.cardclass = QD_dev_pax_cardclass;
    h->slots.confirm = QD_dev_pax_confirm;
    h->slots.print = QD_dev_pax_print;
    h->slots.remove_card = QD_dev_pax_remove_card;
    h->slots.reboot = QD_dev_pax_reboot;
    h->slots.select_amount = QD_dev_pax_select_amount;
    h->slots.op_done = QD_dev_pax_op_done;
    // Card reads and PIN entry cross the link: the trace masks them.
    h->slots.trace = QD_dev_pax_trace;
    return true;
}

// Null for a null handle and also once QD_dev_pax_destroy has run. Most slots use this as their
// test for a usable handle and answer QD_RESULT_INVALIDUSE.
QD_pax_t *QD_dev_pax_data(QD_t *h) {
    return h != nullptr ? static_cast<QD_pax_t *>(h->driver_data) : nullptr;
}

// Removes a run of keys by number, so the order in which the PAX_ keys are declared matters. A
// full clear starts at PAX_TRANTYPE, a partial one at PAX_AMOUNT, and both end with
// PAX_CANCEL_SENT. Keys numbered below PAX_AMOUNT therefore survive from one step of a transaction
// to the next, and a new per-operation key has to be placed inside the run to be cleared at all.
void QD_dev_pax_clear_state(QD_t *h, bool all) {
    if (h == nullptr || paxd::st(h) == nullptr) {
        return;
    }
    for (uint64_t k = all ? PAX_TRANTYPE : PAX_AMOUNT; k <= PAX_CANCEL_SENT; ++k) {
        Q_hash_multi_u64_remove(paxd::st(h), k);
    }
}

uint32_t QD_dev_pax_caps(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    const char *model = h->info != nullptr ? Q_hash_dict_get(h->info, "device_model") : nullptr;
    // Only the first three characters count, in either case, so "a80" and longer names that begin
    // with it match. While the model is not known the smaller set is reported.
    return model != nullptr && strncasecmp(model, "A80", 3) == 0 ? CAPS_A80 : CAPS_OTHER;
}

// Prepares the timer that QD_dev_pax_update_pole starts later. A timer from an earlier connection
// is removed first, since it may belong to another loop and would otherwise be left behind with h
// as its argument. Without a loop there is no timer.
QD_result_t QD_dev_pax_connected(QD_t *h, Q_event_t *loop) {
    QD_pax_t *d = QD_dev_pax_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_event_timer_remove(d->pole_timer);
    d->pole_timer = nullptr;
    if (loop != nullptr) {
        d->pole_timer = Q_event_timer_add(loop, QD_dev_pax_update_pole_cb, h);
        // One firing for each start: every new pole text starts the timer again.
        Q_event_timer_set_firecount(d->pole_timer, 1);
    }
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_pax_open(QD_t *h) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_open));
}

// The reset flow is installed as QD_dev_pax_flow_reset returns it, while the other slots pass a
// flow function to QD_dev_pax_flow_sm. The state is cleared completely, so no transaction can be
// continued afterwards.
QD_result_t QD_dev_pax_close(QD_t *h) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    return install(h, QD_dev_pax_flow_reset());
}

QD_result_t QD_dev_pax_reset_state(QD_t *h) {
    return QD_dev_pax_close(h);
}

void QD_dev_pax_destroy(QD_t *h) {
    QD_pax_t *d = QD_dev_pax_data(h);
    if (d == nullptr) {
        return;
    }
    // The timer's callback gets h and must not fire once the record is gone, so it is removed
    // before the delete. Setting driver_data to null then makes a second call do nothing.
    Q_event_timer_remove(d->pole_timer);
    delete d;
    h->driver_data = nullptr;
}

// Answers from what is already stored in h->info, without a flow and without asking the terminal.
// The result is a duplicate, so changing or destroying it leaves h->info as it was; with no info
// stored yet the result is an empty dictionary.
QD_result_t QD_dev_pax_info(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = h->info != nullptr ? Q_hash_dict_duplicate(h->info) : Q_hash_dict_create(16, 75, 0);
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_pax_loas(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    const char *kernel = h->info != nullptr ? Q_hash_dict_get(h->info, "device_kernver") : nullptr;
    // Only the first four characters are compared, in either case, so every kernel version that
    // begins with "v652" gets the same table. A missing version counts as not supported.
    if (kernel != nullptr && strncasecmp(kernel, "v652", 4) == 0) {
        Q_hash_dict_insert(qd::result_dict(h), "loa", QD_dev_pax_loa_table());
        h->result = QD_RESULT_SUCCESS;
    } else {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
    }
    // Either way the answer is complete.
    return QD_RESULT_SUCCESS;
}

// Unlike the operations, this neither clears the state nor installs a flow, so whatever flow is on
// the handle stays there. The text is left under PAX_TEXT, and starting the timer with no delay
// lets QD_dev_pax_update_pole_cb pick it up from the event loop. The success returned here means
// only that the update is scheduled.
QD_result_t QD_dev_pax_update_pole(QD_t *h, const char *text) {
    QD_pax_t *d = QD_dev_pax_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_TEXT, text != nullptr ? text : "");
    Q_event_timer_start(d->pole_timer, 0);
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_pax_setup_io(QD_t *h, Q_io_t *io) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The layer is told whether it runs over a network connection, which is so for IP and TLS; any
    // other connection, such as serial, gets false.
    bool network = h->conn == QD_CONN_IP || h->conn == QD_CONN_TLS;
    return QD_pax_io_layer(io, h, network) != nullptr ? QD_RESULT_SUCCESS : QD_RESULT_GENERICFAIL;
}

QD_result_t QD_dev_pax_display_string(QD_t *h, const char *text) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // A partial clear, because a message may be shown in the middle of a transaction whose type is
    // still needed by the steps that follow.
    QD_dev_pax_clear_state(h, false);
    // No text means going back to the idle screen, so the reset flow runs instead of showing an
    // empty message.
    if (text == nullptr || *text == '\0') {
        return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_reset));
    }
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_TEXT, text);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_display_string));
}

QD_result_t QD_dev_pax_pin(QD_t *h, const char *account, int pin_type) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    // Without an account the key is left out rather than set to an empty string, so the flow can
    // tell the two cases apart by looking for it.
    if (account != nullptr && *account != '\0') {
        Q_hash_multi_u64_insert_str(paxd::st(h), PAX_PIN_ACCOUNT, account);
    }
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_PIN_TYPE,
                                 pin_type > 0 ? static_cast<uint64_t>(pin_type) : 0);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_pin));
}

QD_result_t QD_dev_pax_signature(QD_t *h) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_signature));
}

QD_result_t QD_dev_pax_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                     uint32_t interfaces, int64_t) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The card read waits on the customer as long as the terminal lets it,
    // whatever the caller asked.
    begin_transaction(h, trantype, amount, quick_remove);
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_INTERFACES, interfaces);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_payment_start));
}

// Stores the same values as QD_dev_pax_payment_start but installs another flow. The caller cannot
// ask for quick removal here, yet an amount of 0 still turns it on in begin_transaction.
QD_result_t QD_dev_pax_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    begin_transaction(h, trantype, amount, false);
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_INTERFACES, interfaces);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_payment_begin));
}

QD_result_t QD_dev_pax_nonfinancial_swipe(QD_t *h) {
    // A stripe read that pays nothing: the card may leave at once.
    return QD_dev_pax_payment_start(h, QD_TRANTYPE_NONFINANCIAL, 0, true, QD_INTERFACE_MSR, 0);
}

// Manual entry runs the same flow as a card read; PAX_KEYED is what tells the flow the difference.
// No PAX_INTERFACES is stored, as no card interface is involved.
QD_result_t QD_dev_pax_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    begin_transaction(h, trantype, amount, false);
    Q_hash_multi_u64_insert_bool(paxd::st(h), PAX_KEYED, true);
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_KEYED_VERIFY, verify);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_payment_start));
}

// Needs a transaction begun earlier: the partial clear keeps its type, and only the amount is
// given anew. The quick removal flag is not worked out again for the new amount.
QD_result_t QD_dev_pax_payment_continue(QD_t *h, uint64_t amount, bool) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, false);
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_AMOUNT, amount);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_payment_continue));
}

// The text to show during the load is looked up now, in the handle's current language, and passed
// to the flow under PAX_TEXT. A language without this message gives an empty text. The flag
// argument has no effect for this driver.
QD_result_t QD_dev_pax_load(QD_t *h, bool) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    const char *wait = QD_msg_to_string(QD_dev_get_current_language(h), MSG_LOADING);
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_TEXT, wait != nullptr ? wait : "");
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_load));
}

QD_result_t QD_dev_pax_get_loadid(QD_t *h) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_get_loadid));
}

QD_result_t QD_dev_pax_payment_complete(QD_t *h, const char *icc, bool offline) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The partial clear drops values left from the previous step but keeps those the completion
    // still depends on.
    QD_dev_pax_clear_state(h, false);
    bool quick = false;
    // The flag was stored by begin_transaction when the payment started. Its key must therefore
    // lie outside the range just cleared; otherwise the lookup would fail and the host's data
    // would be used even though the card had gone.
    if (Q_hash_multi_u64_get_bool(paxd::st(h), PAX_QUICK_REMOVE, &quick) && quick) {
        // The card was taken out before the host answered: the terminal
        // completes as approved whatever the host said.
        icc = "8A025A33";
        offline = false;
    }
    // Missing host data is stored as an empty string, so the flow finds the key in either case.
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_HOST_ICC, icc != nullptr ? icc : "");
    Q_hash_multi_u64_insert_bool(paxd::st(h), PAX_HOST_OFFLINE, offline);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_payment_complete));
}

QD_result_t QD_dev_pax_cardclass(QD_t *h, uint32_t classes) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_CARD_CLASS, classes);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_cardclass));
}

QD_result_t QD_dev_pax_confirm(QD_t *h, const char *text, const char *long_text, int, uint64_t) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    bool no_title = text == nullptr || *text == '\0', no_text = long_text == nullptr || *long_text == '\0';
    // One of the two texts is enough. The test stands before the clearing, so a refused call
    // leaves the stored state untouched.
    if (no_title && no_text) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_TEXT, no_title ? "" : text);
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_LONG_TEXT, no_text ? "" : long_text);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_confirm));
}

QD_result_t QD_dev_pax_print(QD_t *h, const uint8_t *data, size_t len) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    // The data comes with a length and need not end in a zero byte, while the insert below takes a
    // C string; the copy supplies the end. Null data prints as an empty text, whatever len says.
    std::string text =
        data != nullptr ? std::string(reinterpret_cast<const char *>(data), len) : std::string();
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_LONG_TEXT, text.c_str());
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_print));
}

QD_result_t QD_dev_pax_reboot(QD_t *h) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_reboot));
}

QD_result_t QD_dev_pax_remove_card(QD_t *h) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_remove_card));
}

QD_result_t QD_dev_pax_input(QD_t *h, int input_type) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    // Zero and negative types are both stored as 0, as with the PIN and list types.
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_INPUT_TYPE,
                                 input_type > 0 ? static_cast<uint64_t>(input_type) : 0);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_input));
}

QD_result_t QD_dev_pax_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount,
                                     const Q_list_u64_t *amounts, bool allow_other) {
    if (QD_dev_pax_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_pax_clear_state(h, true);
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_TRANTYPE,
                                 trantype > QD_TRANTYPE_NONE ? static_cast<uint64_t>(trantype) : 0);
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_AMOUNT, amount);
    // The list belongs to the caller and may be gone before the flow runs, so a duplicate is
    // stored. Once inserted it belongs to the state, which frees it through list_u64_free; if the
    // insert fails it is still ours and is destroyed here. With no list the key stays unset.
    if (amounts != nullptr) {
        Q_list_u64_t *copy = Q_list_u64_duplicate(amounts);
        if (copy != nullptr && !Q_hash_multi_u64_insert_ptr(paxd::st(h), PAX_AMOUNTS, copy, list_u64_free)) {
            Q_list_u64_destroy(copy);
        }
    }
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_SELECT_TYPE,
                                 list_type > 0 ? static_cast<uint64_t>(list_type) : 0);
    Q_hash_multi_u64_insert_bool(paxd::st(h), PAX_ALLOW_OTHER, allow_other);
    return install(h, QD_dev_pax_flow_sm(QD_dev_pax_flow_select_amount));
}

// After a normal finish the partial clear keeps the transaction type, so that
// QD_dev_pax_payment_continue or QD_dev_pax_payment_complete can follow. Any other reason ends the
// transaction and everything is cleared.
void QD_dev_pax_op_done(QD_t *h, int reason) {
    QD_dev_pax_clear_state(h, reason != QD_OP_DONE_FINISHED);
}

} // extern "C"
