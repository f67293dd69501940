// The tcpx device type: Ingenico iPP and iUN terminals that run the TCPX
// application with the VEGA EMV kernel.  Creation makes the driver record,
// fills the slots whose flows exist and sets the link; each operation slot
// refuses what it cannot run, clears and fills the per-operation state and
// leaves its flow on the handle.
#include "tcpx/tcpx_int.h"

#include "qd_driver_create.h"
#include "qd_drivers.h"

#include <corlane/list.h>
#include <corlane/text.h>

namespace {

// Capability bits of a terminal with and without a contactless reader.
constexpr uint32_t CAPS_CLESS = 0x64B20Fu;
// Differs from CAPS_CLESS in bit 0x02 alone: the low bytes are 0x0F and 0x0D. A capability that
// does not depend on the reader has to be changed in both constants.
constexpr uint32_t CAPS_NO_CLESS = 0x64B20Du;

// Both the lookup and the stored value must be true, so a state that holds no TCPX_IN_EMV entry
// counts as outside EMV.
bool in_emv(QD_t *h) {
    bool v = false;
    return Q_hash_multi_u64_get_bool(tcpxf::st(h), TCPX_IN_EMV, &v) && v;
}

// How much of the per-operation state goes before the new inputs are stored: KEEP skips
// QD_tcpx_clear_state, PARTIAL calls it with false and ALL with true.
enum Clear { KEEP, PARTIAL, ALL };
// What the slot asks of the EMV state: NEEDS_EMV is for steps that carry on a started transaction,
// NO_EMV for operations that must not interrupt one, and ANY skips the check.
enum Emv { ANY, NEEDS_EMV, NO_EMV };

// The checks every operation slot makes, in their order: the handle, the
// EMV state, then the state cleared as the slot's row says.
QD_result_t prepare(QD_t *h, Emv emv, Clear clear) {
    // This comes first because the EMV check and the clear below both work on state reached
    // through the handle.
    if (h == nullptr || QD_tcpx_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The EMV state is tested before the clear, so a call refused with CANNOTRUN leaves the state
    // of the running operation as it was.
    if ((emv == NEEDS_EMV && !in_emv(h)) || (emv == NO_EMV && in_emv(h))) {
        return QD_RESULT_CANNOTRUN;
    }
    // Clearing has to precede the slot's own part, which writes its inputs into the same state;
    // done later it could wipe them.
    if (clear != KEEP) {
        QD_tcpx_clear_state(h, clear == ALL);
    }
    return QD_RESULT_SUCCESS;
}

using qd::install;

// Runs part once prepare passed.
template <class Part> QD_result_t slot(QD_t *h, Emv emv, Clear clear, Part part) {
    // Argument checks inside part run after prepare, so a slot that refuses its arguments there
    // has already had its state cleared as its row says. When prepare refuses, part does not run
    // and no flow is installed.
    QD_result_t r = prepare(h, emv, clear);
    return r != QD_RESULT_SUCCESS ? r : part();
}

// A null text is stored as an empty one, so the key is present after the call and a flow needs no
// separate null case.
void put_str(QD_t *h, uint64_t key, const char *text) {
    Q_hash_multi_u64_insert_str(tcpxf::st(h), key, text != nullptr ? text : "");
}

// Used by the slots that answer at once from data already on the handle, without installing a
// flow.
void result(QD_t *h, const char *key, const char *value) {
    Q_hash_dict_insert(qd::result_dict(h), key, value);
}

} // namespace

extern "C" {

QD_DRIVER_DESCRIPTOR(tcpx, 3, 0x42u, "Ingenico iPP/iUN (TCPX-Canada)", "Ingenico", 0x65b30fu)

const qd::hid_ids_t *QD_dev_hid_ids_tcpx(void) {
    // The single entry is all zeros, so the table names no HID device.
    static const qd::hid_ids_t ids[] = {{0, nullptr, 0}};
    return ids;
}

// Worked out at each call instead of once at creation, so the answer follows what
// QD_tcpx_has_cless says of the handle at that moment.
uint32_t QD_dev_tcpx_caps(QD_t *h) {
    return QD_tcpx_has_cless(h) ? CAPS_CLESS : CAPS_NO_CLESS;
}

QD_result_t QD_dev_tcpx_connected(QD_t *h, Q_event_t *loop) {
    if (h == nullptr || QD_tcpx_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The timers are set up again on the loop given here. The per-operation state is not cleared.
    QD_tcpx_reinit_timers(h, loop);
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_tcpx_open(QD_t *h) {
    return slot(h, ANY, ALL, [&] { return install(h, QD_tcpx_flow_open()); });
}

// Unlike a plain open, which clears everything, this keeps the per-operation state for the flow
// that follows.
QD_result_t QD_dev_tcpx_open_reboot(QD_t *h) {
    return slot(h, ANY, KEEP, [&] { return install(h, QD_tcpx_flow_open_reboot()); });
}

QD_result_t QD_dev_tcpx_close(QD_t *h) {
    return slot(h, ANY, PARTIAL, [&] { return install(h, QD_tcpx_flow_close()); });
}

// Accepts a null handle. The pointer is reset after the data is released, so the handle does not
// go on pointing at freed memory.
void QD_dev_tcpx_destroy(QD_t *h) {
    if (h == nullptr) {
        return;
    }
    QD_tcpx_data_destroy(QD_tcpx_data(h));
    h->driver_data = nullptr;
}

QD_result_t QD_dev_tcpx_reboot(QD_t *h) {
    return slot(h, ANY, ALL, [&] { return install(h, QD_tcpx_flow_reboot()); });
}

// The three inputs reach the flow through the state, under their TCPX_ keys. They are stored after
// the full clear and before the flow is installed.
QD_result_t QD_dev_tcpx_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces) {
    return slot(h, ANY, ALL, [&] {
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_AMOUNT, amount);
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_INTERFACES, interfaces);
        return install(h, QD_tcpx_flow_payment_begin());
    });
}

// Takes the same inputs as payment_begin plus a card wait time. The unnamed flag is accepted for
// the slot's signature and has no effect.
QD_result_t QD_dev_tcpx_payment_start(QD_t *h, int trantype, uint64_t amount, bool, uint32_t interfaces,
                                      int64_t timeout_ms) {
    return slot(h, ANY, ALL, [&] {
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_AMOUNT, amount);
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_INTERFACES, interfaces);
        // A negative timeout leaves TCPX_CARD_WAIT_MS out of the state, while 0 is stored as a
        // real value: -1 adds no entry, 0 and 30000 do.
        if (timeout_ms >= 0) {
            Q_hash_multi_u64_insert_int(tcpxf::st(h), TCPX_CARD_WAIT_MS, timeout_ms);
        }
        return install(h, QD_tcpx_flow_payment_start());
    });
}

// Runs inside a started EMV transaction and is refused with CANNOTRUN outside one. The amount
// given here is stored under TCPX_AMOUNT, the key the start used.
QD_result_t QD_dev_tcpx_payment_continue(QD_t *h, uint64_t amount, bool is_debit) {
    return slot(h, NEEDS_EMV, PARTIAL, [&] {
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_AMOUNT, amount);
        Q_hash_multi_u64_insert_bool(tcpxf::st(h), TCPX_IS_DEBIT, is_debit);
        return install(h, QD_tcpx_flow_emv_continue());
    });
}

// A null icc is stored as an empty text, so a completion without host chip data still runs.
QD_result_t QD_dev_tcpx_payment_complete(QD_t *h, const char *icc, bool offline) {
    return slot(h, NEEDS_EMV, PARTIAL, [&] {
        put_str(h, TCPX_HOST_ICC, icc);
        Q_hash_multi_u64_insert_bool(tcpxf::st(h), TCPX_OFFLINE, offline);
        return install(h, QD_tcpx_flow_emv_complete());
    });
}

QD_result_t QD_dev_tcpx_payment_start_cancel(QD_t *h) {
    return slot(h, NEEDS_EMV, PARTIAL, [&] { return install(h, QD_tcpx_flow_emv_cancel(true)); });
}

QD_result_t QD_dev_tcpx_ms_key_load(QD_t *h, const char *pin_key, const char *mac_key, const char *data_key) {
    return slot(h, ANY, PARTIAL, [&]() -> QD_result_t {
        // At least one key is needed; a call with three empty ones is refused before a flow is
        // installed.
        if (Q_str_isempty(pin_key) && Q_str_isempty(mac_key) && Q_str_isempty(data_key)) {
            return QD_RESULT_INVALIDUSE;
        }
        const std::pair<uint64_t, const char *> keys[] = {
            {TCPX_PIN_KEY, pin_key}, {TCPX_MAC_KEY, mac_key}, {TCPX_DATA_KEY, data_key}};
        for (const auto &[k, v] : keys) {
            // Keys that were not given get no entry instead of an empty one. With just mac_key
            // set, TCPX_MAC_KEY is stored and the other two are skipped.
            if (!Q_str_isempty(v)) {
                put_str(h, k, v);
            }
        }
        return install(h, QD_tcpx_flow_load_keys());
    });
}

QD_result_t QD_dev_tcpx_mac_generate(QD_t *h, const char *, const char *mac_data, bool enhanced) {
    return slot(h, ANY, PARTIAL, [&]() -> QD_result_t {
        if (Q_str_isempty(mac_data)) {
            return QD_RESULT_INVALIDUSE;
        }
        // Enhanced data is first turned into the basic form, so the flow receives the same kind of
        // input either way. A failed conversion counts as invalid input.
        if (enhanced) {
            char *basic = QD_macdata_enhance_to_basic(mac_data);
            if (basic == nullptr) {
                return QD_RESULT_INVALIDUSE;
            }
            put_str(h, TCPX_MAC_DATA, basic);
            // The converted text belongs to this slot and is released once it has been stored.
            Q_free(basic);
        } else {
            put_str(h, TCPX_MAC_DATA, mac_data);
        }
        return install(h, QD_tcpx_flow_mac_process());
    });
}

// Installs the same flow as mac_generate. What this slot adds to the state is TCPX_MAC, the value
// to check, so an empty one is refused here.
QD_result_t QD_dev_tcpx_mac_verify(QD_t *h, const char *, const char *mac_data, const char *mac) {
    return slot(h, ANY, PARTIAL, [&]() -> QD_result_t {
        if (Q_str_isempty(mac_data) || Q_str_isempty(mac)) {
            return QD_RESULT_INVALIDUSE;
        }
        put_str(h, TCPX_MAC_DATA, mac_data);
        put_str(h, TCPX_MAC, mac);
        return install(h, QD_tcpx_flow_mac_process());
    });
}

QD_result_t QD_dev_tcpx_display_string(QD_t *h, const char *text) {
    // KEEP lets a message be shown without disturbing the inputs of an operation already under
    // way. A null text is stored as an empty one.
    return slot(h, ANY, KEEP, [&]() -> QD_result_t {
        put_str(h, TCPX_TEXT, text);
        return install(h, QD_tcpx_flow_display_message());
    });
}

QD_result_t QD_dev_tcpx_info(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The old results are destroyed here, so pointers taken from them earlier are no longer valid
    // after this call.
    Q_hash_dict_destroy(h->result_dict);
    // The results are a copy, so releasing or changing them leaves h->info intact. Without info
    // the caller gets an empty dictionary, not null.
    h->result_dict = h->info != nullptr ? Q_hash_dict_duplicate(h->info) : Q_hash_dict_create(16, 75, 0);
    // No flow runs for this slot, so the result is set here and is ready when the call returns.
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_tcpx_loas(QD_t *h) {
    QD_tcpx_data_t *d = QD_tcpx_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The text is built from the kernel version in the driver data. The temporary string lives
    // until the insert returns, so its c_str may be passed directly.
    result(h, "loa", tcpx::loas_csv(d->kernel_version).c_str());
    return QD_RESULT_SUCCESS;
}

// Refused during EMV, because it clears the whole per-operation state before storing the time.
QD_result_t QD_dev_tcpx_set_datetime(QD_t *h, int64_t seconds) {
    return slot(h, NO_EMV, ALL, [&]() -> QD_result_t {
        Q_hash_multi_u64_insert_int(tcpxf::st(h), TCPX_DATETIME, seconds);
        return install(h, QD_tcpx_flow_set_datetime());
    });
}

QD_result_t QD_dev_tcpx_get_loadid(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // Answered from the info already on the handle. A missing info or a missing entry gives an
    // empty loadid, still with SUCCESS.
    const char *id = h->info != nullptr ? Q_hash_dict_get(h->info, "loadid") : nullptr;
    result(h, "loadid", id != nullptr ? id : "");
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_tcpx_remove_card(QD_t *h) {
    return slot(h, ANY, PARTIAL, [&] { return install(h, QD_tcpx_flow_remove_card()); });
}

QD_result_t QD_dev_tcpx_load(QD_t *h, bool) {
    return slot(h, ANY, PARTIAL, [&] { return install(h, QD_tcpx_flow_load()); });
}

// Of the arguments just the text is used; the unnamed ones fill the slot's signature.
QD_result_t QD_dev_tcpx_confirm(QD_t *h, const char *text, const char *, int, uint64_t) {
    return slot(h, ANY, PARTIAL, [&]() -> QD_result_t {
        if (Q_str_isempty(text)) {
            return QD_RESULT_INVALIDUSE;
        }
        put_str(h, TCPX_TEXT, text);
        return install(h, QD_tcpx_flow_confirm());
    });
}

QD_result_t QD_dev_tcpx_cardclass(QD_t *h, uint32_t classes) {
    return slot(h, ANY, PARTIAL, [&] {
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_CARD_CLASSES, classes);
        return install(h, QD_tcpx_flow_cardclass());
    });
}

QD_result_t QD_dev_tcpx_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount,
                                      const Q_list_u64_t *amounts, bool) {
    return slot(h, NO_EMV, ALL, [&] {
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_SELECT_TYPE, static_cast<uint64_t>(list_type));
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_AMOUNT, amount);
        std::string list;
        // The amounts become one text with a line break between them: 500 and 1000 give
        // "500\n1000", with none at the end. A null or empty list gives an empty text, which is
        // stored as well.
        for (size_t i = 0; amounts != nullptr && i < Q_list_u64_count(amounts); ++i) {
            uint64_t v = 0;
            Q_list_u64_get(amounts, i, &v);
            list += (i > 0 ? "\n" : "") + std::to_string(v);
        }
        put_str(h, TCPX_AMOUNT_LIST, list.c_str());
        return install(h, QD_tcpx_flow_select_amount());
    });
}

QD_result_t QD_dev_tcpx_input(QD_t *h, int input_type) {
    return slot(h, ANY, PARTIAL, [&] {
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_INPUT_TYPE, static_cast<uint64_t>(input_type));
        return install(h, QD_tcpx_flow_input());
    });
}

QD_result_t QD_dev_tcpx_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify) {
    return slot(h, NO_EMV, ALL, [&] {
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_AMOUNT, amount);
        Q_hash_multi_u64_insert_uint(tcpxf::st(h), TCPX_KEYED_VERIFY, verify);
        return install(h, QD_tcpx_flow_keyed());
    });
}

QD_result_t QD_dev_tcpx_pin(QD_t *h, const char *account, int pin_type) {
    return slot(h, ANY, PARTIAL, [&]() -> QD_result_t {
        // Type 2 is the one PIN type this driver runs; others get FUNCNOTSUPPORTED and no flow.
        if (pin_type != 2) {
            return QD_RESULT_FUNCNOTSUPPORTED;
        }
        put_str(h, TCPX_PIN_ACCOUNT, account);
        return install(h, QD_tcpx_flow_pin());
    });
}

QD_result_t QD_dev_tcpx_setup_io(QD_t *h, Q_io_t *) {
    // Nothing is changed on the io object; the slot just confirms that there is a handle.
    return h != nullptr ? QD_RESULT_SUCCESS : QD_RESULT_INVALIDUSE;
}

void QD_dev_tcpx_op_done(QD_t *h, int) {
    // Passes false, the same clear as PARTIAL, so what that clear keeps is still there for the
    // next operation.
    QD_tcpx_clear_state(h, false);
}

bool QD_dev_create_tcpx(QD_t *h) {
    // On failure nothing further is attached to the handle and no slot is set. With these values a
    // lost link is tried 120 times at 1000 ms, about two minutes.
    if (!qd::driver_create(h, {.baud = 9600,
                               .serial_mode = 17, // 7E1
                               .reconnect_interval_ms = 1000,
                               .reconnect_attempts = 120,
                               .reconnect_after_reboot = true,
                               .fan_resend_ms = 2000})) {
        return false;
    }
    // The record has to be on the handle before a slot runs, since prepare refuses a handle
    // without it.
    h->driver_data = QD_tcpx_data_create();
    QD_slots_t &s = h->slots;
    // Slots not named below stay as driver_create left them. A new operation needs its function
    // above and its line here.
    s.caps = QD_dev_tcpx_caps;
    s.connected = QD_dev_tcpx_connected;
    s.open = QD_dev_tcpx_open;
    s.open_reboot = QD_dev_tcpx_open_reboot;
    s.close = QD_dev_tcpx_close;
    s.destroy = QD_dev_tcpx_destroy;
    s.reboot = QD_dev_tcpx_reboot;
    s.payment_begin = QD_dev_tcpx_payment_begin;
    s.payment_start = QD_dev_tcpx_payment_start;
    s.payment_start_cancel = QD_dev_tcpx_payment_start_cancel;
    s.payment_continue = QD_dev_tcpx_payment_continue;
    s.payment_complete = QD_dev_tcpx_payment_complete;
    s.ms_key_load = QD_dev_tcpx_ms_key_load;
    s.mac_generate = QD_dev_tcpx_mac_generate;
    s.mac_verify = QD_dev_tcpx_mac_verify;
    s.display_string = QD_dev_tcpx_display_string;
    s.info = QD_dev_tcpx_info;
    s.loas = QD_dev_tcpx_loas;
    s.set_datetime = QD_dev_tcpx_set_datetime;
    s.get_loadid = QD_dev_tcpx_get_loadid;
    s.remove_card = QD_dev_tcpx_remove_card;
    s.load = QD_dev_tcpx_load;
    s.confirm = QD_dev_tcpx_confirm;
    s.cardclass = QD_dev_tcpx_cardclass;
    s.select_amount = QD_dev_tcpx_select_amount;
    s.input = QD_dev_tcpx_input;
    s.keyed = QD_dev_tcpx_keyed;
    s.pin = QD_dev_tcpx_pin;
    s.setup_io = QD_dev_tcpx_setup_io;
    s.op_done = QD_dev_tcpx_op_done;
    // Key loads and MAC data cross the link: the trace masks them.
    s.trace = QD_tcpx_trace;
    return true;
}

} // extern "C"
