// Descriptor, creation and slots of the neo device type: ID TECH NEO
// readers over USB HID, Bluetooth LE or a byte stream.  The driver data,
// its per-operation state and the error routine every NEO flow reports
// through live here too.
#include "neo/neo_int.h"

#include "qd_driver_create.h"
#include "qd_drivers.h"
#include "qd_format.h"
#include <cstring>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qd::install;

QD_result_t slot_open(QD_t *h) {
    if (neo_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The full clear drops NEO_KEY_IN_EMV too, so a chip transaction left over from an earlier
    // session does not block the calls that test it.
    neo_clear_state(h, true);
    return install(h, neo_flow_open());
}

// Shared by the reopening after a reboot and the heartbeat, which send the same ping. They differ
// in the clear: the first wipes the whole operation state, while the heartbeat does the partial
// clear.
QD_result_t slot_ping(QD_t *h, bool full) {
    if (neo_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    neo_clear_state(h, full);
    return install(h, neo_flow_ping());
}

QD_result_t slot_open_reboot(QD_t *h) {
    return slot_ping(h, true);
}

QD_result_t slot_heartbeat(QD_t *h) {
    return slot_ping(h, false);
}

QD_result_t slot_connected(QD_t *h, Q_event_t *) {
    return h == nullptr ? QD_RESULT_INVALIDUSE : QD_RESULT_SUCCESS;
}

// Close and reset state: nothing to say to the reader.
QD_result_t slot_clear(QD_t *h) {
    // Serves both the close and the reset_state slot. No flow is installed, so the result has to
    // be set on the handle here.
    if (neo_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    neo_clear_state(h, true);
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

void slot_destroy(QD_t *h) {
    neo_data_t *d = neo_data(h);
    if (d == nullptr) {
        return;
    }
    // The lists hang off the record, so they go before it. Clearing driver_data at the end makes a
    // second call return at the null test above.
    Q_list_str_destroy(d->key_slots);
    Q_list_str_destroy(d->aids);
    delete d;
    h->driver_data = nullptr;
}

QD_result_t slot_info(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The previous result is released before it is replaced. The new one is a duplicate, so
    // releasing it later leaves h->info intact; with no info yet, the result is an empty
    // dictionary.
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = h->info != nullptr ? Q_hash_dict_duplicate(h->info) : Q_hash_dict_create(16, 75, 0);
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

QD_result_t slot_get_loadid(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    const char *id = h->info != nullptr ? Q_hash_dict_get(h->info, "loadid") : nullptr;
    // A missing load id is reported as an empty string and still counts as success.
    Q_hash_dict_insert(qd::result_dict(h), "loadid", id != nullptr ? id : "");
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

QD_result_t slot_setup_io(QD_t *h, Q_io_t *io) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    return neo_add_io_layer(io, h->conn) ? QD_RESULT_SUCCESS : QD_RESULT_GENERICFAIL;
}

// Payment begin and start: a fresh transaction with what the payment asks.
QD_result_t payment_store(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces) {
    // Clearing first keeps values of an earlier payment out of this one. The handle is not tested
    // here, so callers must have checked neo_data beforehand.
    neo_clear_state(h, true);
    Q_hash_multi_u64_insert_uint(h->driver_state, NEO_KEY_TRANTYPE, static_cast<uint64_t>(trantype));
    Q_hash_multi_u64_insert_uint(h->driver_state, NEO_KEY_AMOUNT, amount);
    Q_hash_multi_u64_insert_uint(h->driver_state, NEO_KEY_INTERFACES, interfaces);
    return QD_RESULT_SUCCESS;
}

// The link trace.  The host's commands are dumped (the dump masks any card
// number); what the reader sends carries tracks, chip data and card numbers
// in the clear or in BCD, so each of its frames shows its command, status
// and size only.
void slot_trace(QD_t *h, int type, const uint8_t *data, size_t len) {
    // Type 1 is data read from the reader and type 2 is data written to it; other types are
    // ignored.
    if (h == nullptr || (type != 1 && type != 2)) {
        return;
    }
    QD_dev_log(h, QD_LOG_IO, "%s (%zu bytes)", type == 1 ? "READ:" : "WRITE:", len);
    if (type == 2) {
        QD_dev_log_hexdump(h, QD_LOG_IO, data, len);
        return;
    }
    static const char head[] = "ViVOtech2";
    size_t off = 0;
    // The comparison covers ten bytes, since sizeof counts the terminating zero of head. Sixteen
    // is the size of a frame without data, so the test also keeps the header reads below inside
    // the buffer.
    while (data != nullptr && off + 16 <= len && std::memcmp(data + off, head, sizeof head) == 0) {
        // The data length is stored high byte first: bytes 0x01 0x02 give 258, and the whole frame
        // then takes 274 bytes.
        size_t n = (static_cast<size_t>(data[off + 12]) << 8) | data[off + 13];
        // A frame that runs past the buffer ends the walk, and its bytes are counted in the
        // remainder logged below.
        if (off + 16 + n > len) {
            break;
        }
        QD_dev_log(h, QD_LOG_IO, "frame 0x%02X (%s), code 0x%02X, %zu data bytes not shown", data[off + 10],
                   neo_cmd_to_string(data[off + 10]), data[off + 11], n);
        off += 16 + n;
    }
    // For example, 20 bytes that begin with one frame without data leave off at 16, so 4 bytes are
    // reported. A null data pointer with a nonzero len reports the whole length.
    if (off < len) {
        QD_dev_log(h, QD_LOG_IO, "%zu bytes of no whole frame not shown", len - off);
    }
}

QD_result_t slot_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces) {
    if (neo_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    payment_store(h, trantype, amount, interfaces);
    return install(h, neo_flow_emv_begin());
}

QD_result_t slot_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove, uint32_t interfaces,
                               int64_t timeout_ms) {
    if (neo_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    payment_store(h, trantype, amount, interfaces);
    Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_QUICK_REMOVE, quick_remove);
    // Zero and negative timeouts are not stored, so the key is absent after the clear in
    // payment_store.
    if (timeout_ms > 0) {
        Q_hash_multi_u64_insert_uint(h->driver_state, NEO_KEY_TIMEOUT_MS, static_cast<uint64_t>(timeout_ms));
    }
    return install(h, neo_flow_emv_start());
}

QD_result_t slot_payment_start_cancel(QD_t *h) {
    if (neo_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // There has to be a chip transaction to cancel. The test comes before the clear, so a refusal
    // changes nothing.
    if (!neo_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    neo_clear_state(h, false);
    return install(h, neo_flow_emv_cancel());
}

QD_result_t slot_payment_continue(QD_t *h, uint64_t amount, bool) {
    if (neo_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (!neo_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    neo_clear_state(h, false);
    // The type was stored when the payment began and is read back after the partial clear, so that
    // clear must not cover NEO_KEY_TRANTYPE. If the key is absent, type stays 0.
    uint64_t type = 0;
    Q_hash_multi_u64_get_uint(h->driver_state, NEO_KEY_TRANTYPE, &type);
    // Types in this range, both ends included, finish through the cancel flow; the new amount is
    // not stored for them.
    if (type >= QD_TRANTYPE_ACTIVATION && type <= QD_TRANTYPE_ADMINISTRATIVE) {
        return install(h, neo_flow_emv_cancel());
    }
    Q_hash_multi_u64_insert_uint(h->driver_state, NEO_KEY_AMOUNT, amount);
    // Set again after the clear, so that neo_in_emv holds while the flow runs.
    Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_IN_EMV, true);
    return install(h, neo_flow_emv_continue());
}

QD_result_t slot_payment_complete(QD_t *h, const char *icc, bool offline) {
    if (neo_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (!neo_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    neo_clear_state(h, false);
    Q_hash_multi_u64_insert_str(h->driver_state, NEO_KEY_ICC, icc != nullptr ? icc : "");
    Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_OFFLINE, offline);
    Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_IN_EMV, true);
    return install(h, neo_flow_emv_complete());
}

QD_result_t slot_load(QD_t *h, bool) {
    neo_data_t *d = neo_data(h);
    // Loading is limited to the two NEO protocols. Other protocols get the same result as a
    // missing record, and the bool argument makes no difference.
    if (d == nullptr || (d->protocol != NEO_PROTO_NEO1 && d->protocol != NEO_PROTO_NEO2)) {
        return QD_RESULT_INVALIDUSE;
    }
    if (neo_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    neo_clear_state(h, false);
    return install(h, neo_flow_load());
}

void slot_op_done(QD_t *h, int reason) {
    // A finished operation gets the partial clear. With any other reason the clear is full and
    // removes NEO_KEY_IN_EMV, after which continue, complete and cancel return
    // QD_RESULT_CANNOTRUN.
    neo_clear_state(h, reason != QD_OP_DONE_FINISHED);
}

} // namespace

extern "C" {

QD_DRIVER_DESCRIPTOR(neo, 1, 0x9u, "ID Tech VP3300/VP5300", "ID Tech", 0x600007u)

const qd::hid_ids_t *QD_dev_hid_ids_neo(void) {
    // The count in the entry below must match the nine product ids here. The zero entry ends the
    // list.
    static const uint16_t pids0[] = {0x3540, 0x4311, 0x4450, 0x4440, 0x4441, 0x3530, 0x4210, 0x4480, 0x4650};
    static const qd::hid_ids_t ids[] = {{0x0ACD, pids0, 9}, {0, nullptr, 0}};
    return ids;
}

const char *const *QD_dev_ble_uuids_neo(void) {
    // The null pointer ends the list, so new entries go before it.
    static const char *const list[] = {"1820", "0783B03E-8535-B5A0-7140-A304D2495CB7", nullptr};
    return list;
}

bool QD_dev_create_neo(QD_t *h) {
    if (!qd::driver_create(h, {.baud = 115200,
                               .first_reconnect_delay_ms = 3000,
                               .reconnect_interval_ms = 500,
                               .reconnect_attempts = 60,
                               .reconnect_after_reboot = true})) {
        return false;
    }
    // The braces value-initialise the record, so members without an initialiser of their own start
    // at zero or null. The slots that work on the reader return QD_RESULT_INVALIDUSE without this
    // record.
    h->driver_data = new neo_data_t{};
    h->slots.caps = neo_slot_caps;
    h->slots.connected = slot_connected;
    h->slots.open = slot_open;
    h->slots.open_reboot = slot_open_reboot;
    h->slots.heartbeat = slot_heartbeat;
    h->slots.close = slot_clear;
    h->slots.reset_state = slot_clear;
    h->slots.destroy = slot_destroy;
    h->slots.payment_begin = slot_payment_begin;
    h->slots.payment_start = slot_payment_start;
    h->slots.payment_start_cancel = slot_payment_start_cancel;
    h->slots.payment_continue = slot_payment_continue;
    h->slots.payment_complete = slot_payment_complete;
    h->slots.load = slot_load;
    h->slots.info = slot_info;
    h->slots.loas = neo_slot_loas;
    h->slots.get_loadid = slot_get_loadid;
    h->slots.remove_card = neo_slot_remove_card;
    h->slots.setup_io = slot_setup_io;
    h->slots.op_done = slot_op_done;
    h->slots.trace = slot_trace;
    return true;
}

neo_data_t *neo_data(QD_t *h) {
    return h != nullptr ? static_cast<neo_data_t *>(h->driver_data) : nullptr;
}

// A null handle, a missing key and a stored false all count as no transaction.
bool neo_in_emv(QD_t *h) {
    bool in = false;
    return h != nullptr && Q_hash_multi_u64_get_bool(h->driver_state, NEO_KEY_IN_EMV, &in) && in;
}

void neo_clear_state(QD_t *h, bool full) {
    if (h == nullptr) {
        return;
    }
    // Keys are removed by numeric value, from the chosen start through NEO_KEY_OFFLINE. The
    // position of a key in the enumeration therefore decides which clears remove it, and a new key
    // must be placed with that in mind.
    for (uint64_t k = full ? NEO_KEY_IN_EMV : NEO_KEY_QUICK_REMOVE; k <= NEO_KEY_OFFLINE; ++k) {
        Q_hash_multi_u64_remove(h->driver_state, k);
    }
    // The timer and the delay are reset by both kinds of clear, so neither carries over from the
    // previous operation into the next.
    Q_event_timer_stop(h->op_timer);
    QD_op_delay_reset(h);
}

void neo_log_error(QD_t *h, QD_result_t code, const char *format, ...) {
    if (h == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    // QD_RESULT_NONE means keep the result already on the handle and only report the text; any
    // other code is passed on as the new result.
    qd::set_result_v(h, code != QD_RESULT_NONE ? code : h->result, QD_LOG_INFO, "NEO", format, ap);
    va_end(ap);
}

// The text is a table of comma-separated values with a header row. Models without one give
// nullptr, which neo_slot_loas turns into an error, so a new model needs a case here.
const char *neo_loas_text(uint32_t model) {
    switch (model) {
    case NEO_MODEL_VP5300:
    case NEO_MODEL_VP6300:
    case NEO_MODEL_VP3300BT:
    case NEO_MODEL_VP3300OEM:
    case NEO_MODEL_VP3350BT:
    case NEO_MODEL_VP8300:
        return "id,termtype,termcaps,addltermcaps,pinbypass\n"
               "2C,21,6028C8,F000F0A001,no\n"
               "4C,25,6008C8,6000F05001,no\n";
    case NEO_MODEL_VP8800:
        return "id,termtype,termcaps,addltermcaps,pinbypass\n"
               "1C,22,60F8C8,F000F0A001,yes\n"
               "2C,21,6028C8,F000F0A001,no\n";
    default:
        return nullptr;
    }
}

// The common bits are 0x80007. The two NEO protocols add 0x400000, giving 0x480007, and
// NEO_PROTO_AR3 adds 0x200000, giving 0x280007.
uint32_t neo_caps_for(uint32_t protocol) {
    switch (protocol) {
    case NEO_PROTO_NEO1:
    case NEO_PROTO_NEO2:
        return 0x480007u;
    case NEO_PROTO_AR3:
        return 0x280007u;
    default:
        return 0x80007u;
    }
}

uint32_t neo_slot_caps(QD_t *h) {
    neo_data_t *d = neo_data(h);
    // Without a record the protocol is taken as NEO_PROTO_NONE, which falls to the default and
    // reports 0x80007 instead of 0.
    return neo_caps_for(d != nullptr ? d->protocol : NEO_PROTO_NONE);
}

QD_result_t neo_slot_loas(QD_t *h) {
    neo_data_t *d = neo_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    const char *text = neo_loas_text(d->model);
    if (text == nullptr) {
        neo_log_error(h, QD_RESULT_INVALIDUSE, "%s not supported (no LOA config)",
                      neo_model_to_string(d->model));
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Allowable configurations:\n%s", text);
    Q_hash_dict_insert(qd::result_dict(h), "loa", text);
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

QD_result_t neo_slot_remove_card(QD_t *h) {
    neo_data_t *d = neo_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // An unsuitable protocol gives QD_RESULT_FUNCNOTSUPPORTED here, where slot_load answers
    // QD_RESULT_INVALIDUSE, so callers can tell it from a missing record.
    if (d->protocol != NEO_PROTO_NEO1 && d->protocol != NEO_PROTO_NEO2) {
        return QD_RESULT_FUNCNOTSUPPORTED;
    }
    if (neo_in_emv(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    return install(h, neo_flow_remove_card());
}

} // extern "C"
