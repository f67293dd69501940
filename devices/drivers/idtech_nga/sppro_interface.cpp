// The spectrum_pro device type: ID TECH Spectrum Pro readers and the
// SmartPIN PIN pad behind them.  Creation makes the driver record and fills
// the slots whose flows exist; every slot that starts work clears the
// per-operation state first and leaves its flow on the handle.
#include "idtech_nga/sppro.h"
#include "qd_driver_create.h"
#include "qd_drivers.h"

#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/text.h>

#include <cctype>
#include <string>

namespace {

// True while SP_IN_EMV is set in the operation state. Callers split on it: prompts, loads and
// uploads are refused when it is true, while continue, complete and cancel are refused when it is
// false.
bool sp_in_emv(QD_t *h) {
    return sp::flag(h, SP_IN_EMV);
}

// Clears the operation state and leaves the flow on the handle.
QD_result_t sp_start(QD_t *h, bool full, Q_state_machine_t *m) {
    // The clear runs before install, so whatever a flow needs must be stored between the two.
    // Slots that take parameters therefore make both calls themselves instead of going through
    // this helper.
    QD_spectrum_pro_clear_state(h, full);
    return nga::install(h, m);
}

// The capability bits follow the state of the PIN pad at the time of the call. Without a pad the
// answer is 0x680005; a connected pad adds 0x05B000, which gives 0x6DB005, and pairing adds 0x200,
// which gives 0x6DB205. A handle with no driver record reports 0.
uint32_t sp_caps(QD_t *h) {
    QD_spectrum_pro_data_t *d = sp::data(h);
    if (d == nullptr) {
        return 0;
    }
    if (!d->pinpad_connected) {
        return 0x680005u;
    }
    return d->pinpad_paired ? 0x6DB205u : 0x6DB005u;
}

// Installs no flow: it only passes the event loop on to the timer setup and reports success at
// once.
QD_result_t sp_connected(QD_t *h, Q_event_t *loop) {
    QD_spectrum_pro_reinit_timers(h, loop);
    return QD_RESULT_SUCCESS;
}

QD_result_t sp_open(QD_t *h) {
    return sp::data(h) == nullptr ? QD_RESULT_INVALIDUSE : sp_start(h, true, QD_spectrum_pro_flow_open());
}

QD_result_t sp_open_reboot(QD_t *h) {
    return sp::data(h) == nullptr ? QD_RESULT_INVALIDUSE
                                  : sp_start(h, true, QD_spectrum_pro_flow_open_reboot());
}

void sp_destroy(QD_t *h) {
    if (h == nullptr) {
        return;
    }
    QD_spectrum_pro_data_destroy(sp::data(h));
    // Cleared after the record is released, so the handle keeps no pointer to freed memory.
    h->driver_data = nullptr;
}

QD_result_t sp_reboot(QD_t *h) {
    return sp::data(h) == nullptr ? QD_RESULT_INVALIDUSE : sp_start(h, true, QD_spectrum_pro_flow_reboot());
}

QD_result_t sp_display_string(QD_t *h, const char *text) {
    if (sp::data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (sp_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    QD_spectrum_pro_clear_state(h, false);
    // The lines are stored after the clear so that they belong to the new operation. The returned
    // count picks the flow: with no line to show, the display is cleared instead.
    unsigned lines = QD_spectrum_pro_set_display_lines(h, text, true);
    return nga::install(h, lines > 0 ? QD_spectrum_pro_flow_message_display()
                                     : QD_spectrum_pro_flow_message_clear());
}

// The prompts need the PIN pad and are refused while a chip transaction
// holds the reader.
QD_result_t prompt_refused(QD_t *h) {
    // QD_RESULT_SUCCESS here means that the caller may go ahead. Nothing is cleared or stored in
    // this test, so a refused prompt leaves the state of a running chip transaction as it was.
    if (sp::data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    return sp_in_emv(h) ? QD_RESULT_CANNOTRUN : QD_RESULT_SUCCESS;
}

QD_result_t sp_load(QD_t *h, bool full) {
    if (QD_result_t r = prompt_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    // This comes after the refusal test, so a rejected load keeps the pairing. With a pad
    // connected, sp_caps drops its 0x200 bit until the pad is paired again.
    if (full) {
        // A full load pairs the PIN pad again.
        sp::data(h)->pinpad_paired = false;
    }
    return sp_start(h, true, QD_spectrum_pro_flow_load());
}

QD_result_t sp_pin(QD_t *h, const char *, int pin_type) {
    if (QD_result_t r = prompt_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    // Only PIN type 1 is accepted, and only when the reader supports it. The check comes before
    // sp_start, so an unsupported request does not disturb the state.
    if (pin_type != 1 || !QD_spectrum_pro_supports_enc_pin(h)) {
        return QD_RESULT_FUNCNOTSUPPORTED;
    }
    return sp_start(h, true, QD_spectrum_pro_flow_pin());
}

QD_result_t sp_input(QD_t *h, int input_type) {
    if (QD_result_t r = prompt_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    QD_spectrum_pro_clear_state(h, true);
    // Written after the full clear; in the other order the clear could wipe the value meant for
    // the new flow.
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_INPUT_TYPE, static_cast<uint64_t>(input_type));
    return nga::install(h, QD_spectrum_pro_flow_input());
}

QD_result_t sp_cardclass(QD_t *h, uint32_t classes) {
    if (QD_result_t r = prompt_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    QD_spectrum_pro_clear_state(h, true);
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_CARDCLASS_BITS, classes);
    return nga::install(h, QD_spectrum_pro_flow_cardclass());
}

// The three numbers go into the state directly and the list through its own setter, all between
// the clear and the install. The trailing bool has no effect.
QD_result_t sp_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount,
                             const Q_list_u64_t *amounts, bool) {
    if (QD_result_t r = prompt_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    QD_spectrum_pro_clear_state(h, true);
    Q_hash_multi_u64_t *st = sp::st(h);
    Q_hash_multi_u64_insert_uint(st, SP_TRANTYPE, static_cast<uint64_t>(trantype));
    Q_hash_multi_u64_insert_uint(st, SP_AMOUNT, amount);
    Q_hash_multi_u64_insert_uint(st, SP_AMOUNT_SELECT_TYPE, static_cast<uint64_t>(list_type));
    QD_spectrum_pro_set_amount_list(h, amounts);
    return nga::install(h, QD_spectrum_pro_flow_select_amount());
}

// Only the first text is used; the second string and the two numbers after it have no effect. A
// null or empty text is rejected before the PIN pad is looked at, so it gives QD_RESULT_INVALIDUSE
// even when no pad is connected.
QD_result_t sp_confirm(QD_t *h, const char *text, const char *, int, uint64_t) {
    if (sp::data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (text == nullptr || *text == '\0') {
        return QD_RESULT_INVALIDUSE;
    }
    if (!sp::data(h)->pinpad_connected) {
        return QD_RESULT_FUNCNOTSUPPORTED;
    }
    if (sp_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    QD_spectrum_pro_clear_state(h, true);
    Q_hash_multi_u64_insert_str(sp::st(h), SP_CONFIRM_TEXT, text);
    return nga::install(h, QD_spectrum_pro_flow_confirm());
}

// A payment takes the stripe alone when swipe is allowed and insert is
// not; anything else starts the chip transaction.
Q_state_machine_t *payment_flow(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces,
                                Q_state_machine_t *(*chip)(void)) {
    // Callers must clear the state before they get here, because these values have to last into
    // the chosen flow.
    Q_hash_multi_u64_t *st = sp::st(h);
    Q_hash_multi_u64_insert_uint(st, SP_TRANTYPE, static_cast<uint64_t>(trantype));
    Q_hash_multi_u64_insert_uint(st, SP_AMOUNT, amount);
    Q_hash_multi_u64_insert_uint(st, SP_INTERFACES, interfaces);
    // Bits outside the mask do not count. QD_INTERFACE_MSR with some other bit but without
    // QD_INTERFACE_CONTACT still swipes; both bits together, or an interfaces value of 0, go to
    // the chip flow.
    return (interfaces & (QD_INTERFACE_MSR | QD_INTERFACE_CONTACT)) == QD_INTERFACE_MSR
               ? QD_spectrum_pro_flow_swipe()
               : chip();
}

QD_result_t sp_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces) {
    if (sp::data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_spectrum_pro_clear_state(h, true);
    // payment_flow runs while the arguments are evaluated, so its values are stored before install
    // is entered.
    return nga::install(h, payment_flow(h, trantype, amount, interfaces, QD_spectrum_pro_flow_emv_begin));
}

QD_result_t sp_payment_start(QD_t *h, int trantype, uint64_t amount, bool, uint32_t interfaces,
                             int64_t timeout_ms) {
    if (sp::data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_spectrum_pro_clear_state(h, true);
    // Zero is stored as a timeout of its own. A negative value stores nothing, which leaves the
    // choice of timeout to the flow.
    if (timeout_ms >= 0) {
        Q_hash_multi_u64_insert_int(sp::st(h), SP_CARD_TIMEOUT_MS, timeout_ms);
    }
    return nga::install(h, payment_flow(h, trantype, amount, interfaces, QD_spectrum_pro_flow_emv_start));
}

// Continue, complete and cancel carry on a chip transaction the reader
// holds.
QD_result_t sp_in_emv_refused(QD_t *h) {
    // This helper both tests and clears. After a success the partial clear has already run, so
    // callers store their own values afterwards; after a refusal the state is untouched.
    if (sp::data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (!sp_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    QD_spectrum_pro_clear_state(h, false);
    return QD_RESULT_SUCCESS;
}

QD_result_t sp_payment_start_cancel(QD_t *h) {
    if (QD_result_t r = sp_in_emv_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    return nga::install(h, QD_spectrum_pro_flow_emv_cancel());
}

QD_result_t sp_payment_continue(QD_t *h, uint64_t amount, bool) {
    if (QD_result_t r = sp_in_emv_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    uint64_t trantype = 0;
    Q_hash_multi_u64_get_uint(sp::st(h), SP_TRANTYPE, &trantype);
    // Both ends of the range are included. Transactions of these types are ended through the
    // cancel flow, and the amount passed in is then not stored.
    if (trantype >= QD_TRANTYPE_ACTIVATION && trantype <= QD_TRANTYPE_ADMINISTRATIVE) {
        return nga::install(h, QD_spectrum_pro_flow_emv_cancel());
    }
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_AMOUNT, amount);
    return nga::install(h, QD_spectrum_pro_flow_emv_continue());
}

QD_result_t sp_payment_complete(QD_t *h, const char *icc, bool offline) {
    if (QD_result_t r = sp_in_emv_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    // A null icc is stored as an empty string, so the entry is written either way.
    Q_hash_multi_u64_insert_str(sp::st(h), SP_ICC_DATA, icc != nullptr ? icc : "");
    Q_hash_multi_u64_insert_bool(sp::st(h), SP_OFFLINE, offline);
    return nga::install(h, QD_spectrum_pro_flow_emv_complete());
}

QD_result_t sp_remove_card(QD_t *h) {
    if (QD_result_t r = prompt_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    return sp_start(h, false, QD_spectrum_pro_flow_remove_card(true));
}

// Gives Q_parser_destroy the void pointer signature that a pointer entry in the state takes for
// its cleanup.
void destroy_parser(void *p) {
    Q_parser_destroy(static_cast<Q_parser_t *>(p));
}

QD_result_t sp_upload_file(QD_t *h, const uint8_t *bytes, size_t len, const char *name) {
    if (QD_result_t r = prompt_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    std::string n = name != nullptr ? name : "";
    // The comparison ignores case, so "l100_app" selects the PIN pad as well. Every other name,
    // including a null one taken as empty, goes to the reader.
    bool pinpad = Q_str_caseeq(n.c_str(), "L100_App");
    if (pinpad && !sp::data(h)->pinpad_connected) {
        return QD_RESULT_FUNCNOTSUPPORTED;
    }
    QD_spectrum_pro_clear_state(h, true);
    // Names for the reader are stored in upper case, so "fw.bin" becomes "FW.BIN". The PIN pad
    // name stays as the caller spelled it.
    if (!pinpad) {
        for (char &c : n) {
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF, which a plain char can hold.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    Q_hash_multi_u64_insert_str(sp::st(h), SP_FW_NAME, n.c_str());
    // A null buffer is given length 0 whatever len says. The cleanup function is stored beside the
    // parser, so the state owns it from here on.
    Q_hash_multi_u64_insert_ptr(sp::st(h), SP_FW_DATA,
                                Q_parser_create_data(bytes, bytes != nullptr ? len : 0), destroy_parser);
    return nga::install(h,
                        pinpad ? QD_spectrum_pro_flow_pinpad_update_fw() : QD_spectrum_pro_flow_update_fw());
}

QD_result_t sp_close(QD_t *h) {
    return sp::data(h) == nullptr ? QD_RESULT_INVALIDUSE : sp_start(h, false, QD_spectrum_pro_flow_close());
}

QD_result_t sp_loas(QD_t *h) {
    return nga::report_loas(h, h != nullptr ? QD_spectrum_pro_get_loas(h) : nullptr);
}

QD_result_t sp_set_datetime(QD_t *h, int64_t) {
    return h == nullptr ? QD_RESULT_INVALIDUSE : QD_RESULT_FUNCNOTSUPPORTED;
}

QD_result_t sp_setup_io(QD_t *h, Q_io_t *io) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // Only HID and serial links get a composer. With other connection types nothing is added and
    // the call still succeeds.
    bool ok = true;
    if (h->conn == QD_CONN_HID) {
        ok = QD_idtech_add_hid_composer(io);
    } else if (h->conn == QD_CONN_SERIAL) {
        ok = QD_idtech_add_serial_composer(io);
    }
    return ok ? QD_RESULT_SUCCESS : QD_RESULT_GENERICFAIL;
}

// The reason is ignored: the clear is partial however the operation ended.
void sp_op_done(QD_t *h, int) {
    QD_spectrum_pro_clear_state(h, false);
}

} // namespace

extern "C" {

QD_DRIVER_DESCRIPTOR(spectrum_pro, 0, 0x3u, "ID TECH Spectrum Pro", "ID TECH", 0x6db205u)

const qd::hid_ids_t *QD_dev_hid_ids_spectrum_pro(void) {
    // The arrays are static because the caller receives a pointer to them. The 1 in the entry
    // below is the length of pids0 and must change with it; the zero entry ends the list.
    static const uint16_t pids0[] = {0x4010};
    static const qd::hid_ids_t ids[] = {{0x0ACD, pids0, 1}, {0, nullptr, 0}};
    return ids;
}

bool QD_dev_create_spectrum_pro(QD_t *h) {
    // On failure no driver record is made and no slot is filled. Sixty attempts at 1000 ms
    // intervals give the reader about a minute to come back after a reboot.
    if (!qd::driver_create(h, {.baud = 115200,
                               .separate_writes = true,
                               .reconnect_interval_ms = 1000,
                               .reconnect_attempts = 60,
                               .reconnect_after_reboot = true})) {
        return false;
    }
    h->driver_data = QD_spectrum_pro_data_create(h);
    QD_slots_t &s = h->slots;
    s.caps = sp_caps;
    s.connected = sp_connected;
    s.open = sp_open;
    s.open_reboot = sp_open_reboot;
    s.destroy = sp_destroy;
    s.reboot = sp_reboot;
    s.close = sp_close;
    s.payment_begin = sp_payment_begin;
    s.payment_start = sp_payment_start;
    s.payment_start_cancel = sp_payment_start_cancel;
    s.payment_continue = sp_payment_continue;
    s.payment_complete = sp_payment_complete;
    s.remove_card = sp_remove_card;
    s.upload_file = sp_upload_file;
    s.display_string = sp_display_string;
    s.load = sp_load;
    s.pin = sp_pin;
    s.input = sp_input;
    s.cardclass = sp_cardclass;
    s.select_amount = sp_select_amount;
    s.confirm = sp_confirm;
    s.info = nga::report_info;
    s.loas = sp_loas;
    s.set_datetime = sp_set_datetime;
    s.get_loadid = nga::report_loadid;
    s.setup_io = sp_setup_io;
    s.op_done = sp_op_done;
    s.trace = QD_idtech_trace_io;
    return true;
}

} // extern "C"
