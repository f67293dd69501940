// The augusta device type: ID TECH Augusta, Augusta S and MiniSmart II
// readers over USB HID.  Creation makes the driver record and fills the
// slots whose flows exist; every slot that starts work clears the
// per-operation state first and leaves its flow on the handle.
#include "idtech_nga/augusta.h"
#include "qd_driver_create.h"
#include "qd_drivers.h"

#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/hash.h>

namespace {

// A missing entry counts as no open transaction. Continue, complete and start-cancel need the flag
// set, file upload and date setting need it clear.
bool aug_in_emv(QD_t *h) {
    bool v = false;
    return Q_hash_multi_u64_get_bool(h->driver_state, AUG_IN_EMV, &v) && v;
}

// The clear comes before the install, so that the flow starts without the leavings of the last
// one. With all false it must spare the transaction's entries: aug_payment_continue reads
// AUG_TRANTYPE after such a clear.
QD_result_t aug_start(QD_t *h, bool all, Q_state_machine_t *m) {
    QD_augusta_clear_state(h, all);
    return nga::install(h, m);
}

// The MiniSmart II lacks the bit 0x4 of the others' 0x680005. Without a driver record the fuller
// value is given, the same as in the descriptor below.
uint32_t aug_caps(QD_t *h) {
    QD_augusta_data_t *d = aug::data(h);
    return d != nullptr && d->model == AUG_MODEL_MINISMART ? 0x680001u : 0x680005u;
}

QD_result_t aug_connected(QD_t *h, Q_event_t *loop) {
    QD_augusta_reinit_timer(h, loop);
    return QD_RESULT_SUCCESS;
}

QD_result_t aug_open(QD_t *h) {
    return aug::data(h) == nullptr ? QD_RESULT_INVALIDUSE : nga::install(h, QD_augusta_flow_open());
}

QD_result_t aug_open_reboot(QD_t *h) {
    return aug::data(h) == nullptr ? QD_RESULT_INVALIDUSE : aug_start(h, true, QD_augusta_flow_open_reboot());
}

QD_result_t aug_close(QD_t *h) {
    return aug::data(h) == nullptr ? QD_RESULT_INVALIDUSE : aug_start(h, false, QD_augusta_flow_emv_cancel());
}

void aug_destroy(QD_t *h) {
    if (h == nullptr) {
        return;
    }
    QD_augusta_data_destroy(aug::data(h));
    // Slots here test the record for null, so the handle must not keep a pointer to the destroyed
    // one.
    h->driver_data = nullptr;
}

QD_result_t aug_reboot(QD_t *h) {
    return aug::data(h) == nullptr ? QD_RESULT_INVALIDUSE : aug_start(h, true, QD_augusta_flow_reboot());
}

// Swipe when swipe is allowed and insert is not (tap does not count: 0x5
// is a swipe), except on a MiniSmart II, which has no stripe reader;
// anything else is a chip transaction.
QD_result_t payment(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces, int64_t timeout_ms,
                    Q_state_machine_t *(*chip)(void)) {
    QD_augusta_data_t *d = aug::data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // Clearing has to precede the inserts, or it would wipe the parameters just stored for the
    // flow.
    QD_augusta_clear_state(h, true);
    Q_hash_multi_u64_t *st = h->driver_state;
    Q_hash_multi_u64_insert_uint(st, AUG_TRANTYPE, static_cast<uint64_t>(trantype));
    Q_hash_multi_u64_insert_uint(st, AUG_AMOUNT, amount);
    Q_hash_multi_u64_insert_uint(st, AUG_INTERFACES, interfaces);
    // A negative timeout stores no entry, which is what aug_payment_begin asks for with -1; 0 is
    // stored as a timeout of zero.
    if (timeout_ms >= 0) {
        Q_hash_multi_u64_insert_int(st, AUG_TIMEOUT_MS, timeout_ms);
    }
    bool swipe = (interfaces & (QD_INTERFACE_MSR | QD_INTERFACE_CONTACT)) == QD_INTERFACE_MSR &&
                 d->model != AUG_MODEL_MINISMART;
    // chip is a function and not a finished machine, so that a swipe does not create a chip
    // machine nobody would own.
    return nga::install(h, swipe ? QD_augusta_flow_swipe() : chip());
}

QD_result_t aug_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces) {
    return payment(h, trantype, amount, interfaces, -1, QD_augusta_flow_emv_begin);
}

QD_result_t aug_payment_start(QD_t *h, int trantype, uint64_t amount, bool, uint32_t interfaces,
                              int64_t timeout_ms) {
    return payment(h, trantype, amount, interfaces, timeout_ms, QD_augusta_flow_emv_start);
}

// Continue, complete and cancel carry on the reader's open transaction.
QD_result_t aug_in_emv_refused(QD_t *h) {
    // Despite the name, SUCCESS means the caller may go on. Both refusals come before the clear,
    // so a refused call leaves the driver state as it was.
    if (aug::data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (!aug_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    QD_augusta_clear_state(h, false);
    return QD_RESULT_SUCCESS;
}

QD_result_t aug_payment_continue(QD_t *h, uint64_t amount, bool) {
    if (QD_result_t r = aug_in_emv_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    uint64_t trantype = 0;
    Q_hash_multi_u64_get_uint(h->driver_state, AUG_TRANTYPE, &trantype);
    // Types in this range, both ends included, are not carried on: a continue installs the cancel
    // flow and leaves the stored amount alone. A missing type reads as 0.
    if (trantype >= QD_TRANTYPE_ACTIVATION && trantype <= QD_TRANTYPE_ADMINISTRATIVE) {
        return nga::install(h, QD_augusta_flow_emv_cancel());
    }
    Q_hash_multi_u64_insert_uint(h->driver_state, AUG_AMOUNT, amount);
    return nga::install(h, QD_augusta_flow_emv_continue());
}

QD_result_t aug_payment_complete(QD_t *h, const char *icc, bool offline) {
    if (QD_result_t r = aug_in_emv_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    // A null icc is stored as empty text, so the complete flow finds an entry in both cases.
    Q_hash_multi_u64_insert_str(h->driver_state, AUG_ICC_DATA, icc != nullptr ? icc : "");
    Q_hash_multi_u64_insert_bool(h->driver_state, AUG_OFFLINE, offline);
    return nga::install(h, QD_augusta_flow_emv_complete());
}

QD_result_t aug_upload_file(QD_t *h, const uint8_t *bytes, size_t len, const char *name) {
    QD_augusta_data_t *d = aug::data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (aug_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    QD_augusta_clear_state(h, true);
    d->update_name = name != nullptr ? name : "";
    // The bytes are copied because the update still needs them long after this call has returned.
    // A null pointer gives an empty range whatever len says, and the image check then refuses it
    // as truncated.
    d->update_data.assign(bytes, bytes != nullptr ? bytes + len : bytes);
    return nga::install(h, QD_augusta_flow_start_update_fw());
}

QD_result_t aug_load(QD_t *h, bool) {
    return aug::data(h) == nullptr ? QD_RESULT_INVALIDUSE : aug_start(h, true, QD_augusta_flow_load());
}

QD_result_t aug_remove_card(QD_t *h) {
    return aug::data(h) == nullptr ? QD_RESULT_INVALIDUSE
                                   : aug_start(h, false, QD_augusta_flow_emv_remove_card());
}

QD_result_t aug_payment_start_cancel(QD_t *h) {
    if (QD_result_t r = aug_in_emv_refused(h); r != QD_RESULT_SUCCESS) {
        return r;
    }
    return nga::install(h, QD_augusta_flow_emv_cancel());
}

QD_result_t aug_loas(QD_t *h) {
    return nga::report_loas(h, QD_augusta_get_loas());
}

QD_result_t aug_set_datetime(QD_t *h, int64_t seconds) {
    QD_augusta_data_t *d = aug::data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (aug_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    QD_augusta_clear_state(h, true);
    if (d->model == AUG_MODEL_AUGUSTA_S) {
        return QD_RESULT_FUNCNOTSUPPORTED;
    }
    Q_hash_multi_u64_insert_int(h->driver_state, AUG_DATETIME, seconds);
    return nga::install(h, QD_augusta_flow_set_datetime());
}

QD_result_t aug_setup_io(QD_t *h, Q_io_t *io) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // HID needs its composer on the io; another connection type gets nothing added and still
    // succeeds.
    if (h->conn == QD_CONN_HID && !QD_idtech_add_hid_composer(io)) {
        return QD_RESULT_GENERICFAIL;
    }
    return QD_RESULT_SUCCESS;
}

void aug_op_done(QD_t *h, int reason) {
    QD_augusta_data_t *d = aug::data(h);
    if (d == nullptr) {
        return;
    }
    // Covers an update that stops between the start ack and resume_cb: the location is still the
    // bootloader's, and without this the next connect would look for the reader there.
    if (reason != QD_OP_DONE_FINISHED && d->bootloader_pending) {
        h->location = d->saved_location;
        d->bootloader_pending = false;
    }
    // The partial clear has to keep what the next step of an open transaction reads, such as the
    // AUG_IN_EMV flag.
    QD_augusta_clear_state(h, false);
}

} // namespace

extern "C" {

QD_DRIVER_DESCRIPTOR(augusta, 0, 0x1u, "ID TECH Augusta", "ID TECH", 0x680005u)

const qd::hid_ids_t *QD_dev_hid_ids_augusta(void) {
    static const uint16_t pids0[] = {0x3820, 0x3920, 0x3410};
    // The zero row ends the list. The 3 is the number of entries in pids0 and has to change with
    // it.
    static const qd::hid_ids_t ids[] = {{0x0ACD, pids0, 3}, {0, nullptr, 0}};
    return ids;
}

bool QD_dev_create_augusta(QD_t *h) {
    // Sixty attempts 1000 ms apart give a rebooting reader about a minute to return, which a
    // firmware update relies on twice.
    if (!qd::driver_create(h, {.separate_writes = true,
                               .reconnect_interval_ms = 1000,
                               .reconnect_attempts = 60,
                               .reconnect_after_reboot = true})) {
        return false;
    }
    // The record has to exist before a slot runs: those that start work answer INVALIDUSE without
    // it.
    h->driver_data = QD_augusta_data_create(h);
    QD_slots_t &s = h->slots;
    s.caps = aug_caps;
    s.connected = aug_connected;
    s.open = aug_open;
    s.open_reboot = aug_open_reboot;
    s.close = aug_close;
    s.destroy = aug_destroy;
    s.reboot = aug_reboot;
    s.payment_begin = aug_payment_begin;
    s.payment_start = aug_payment_start;
    s.payment_start_cancel = aug_payment_start_cancel;
    s.payment_continue = aug_payment_continue;
    s.payment_complete = aug_payment_complete;
    s.load = aug_load;
    s.remove_card = aug_remove_card;
    s.upload_file = aug_upload_file;
    s.info = nga::report_info;
    s.loas = aug_loas;
    s.set_datetime = aug_set_datetime;
    s.get_loadid = nga::report_loadid;
    s.setup_io = aug_setup_io;
    s.op_done = aug_op_done;
    s.trace = QD_idtech_trace_io;
    return true;
}

} // extern "C"
