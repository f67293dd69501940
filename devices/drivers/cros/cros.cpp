// The cros device type: BBPOS readers that speak CROS messages over the
// CROS channel (USB HID, Bluetooth, Bluetooth LE or an iOS accessory
// session).  Creation fills the settings and the slots whose flows exist;
// each slot checks its arguments, sets the per-operation state and leaves
// its flow on the handle, or answers at once.
#include "cros/cros_int.h"

#include "qd_driver_create.h"
#include "qd_drivers.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace {

using qd::install;
using qd::cros::data;
using qd::cros::flag;
using qd::cros::st;

// An operation that ends at once with a code of its own.
QD_result_t answer(QD_t *h, QD_result_t code, const char *error = nullptr) {
    // The outcome goes into h->result, so the return value says only that the slot itself ran: a
    // refused argument still returns QD_RESULT_SUCCESS, with for example
    // QD_RESULT_PARAMNOTSUPPORTED on the handle. No flow is installed on this path.
    h->result = code;
    if (error != nullptr) {
        qd::set_error(h, error);
    }
    return QD_RESULT_SUCCESS;
}

// Stops its own timer first, so the framework's time-out steps start with the timer idle. The
// handle travels as the callback argument, as it does for the other driver timers.
void overall_timer_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    if (QD_cros_t *d = data(h); d != nullptr) {
        Q_event_timer_stop(d->overall_timer);
    }
    // The same steps as the framework's own operation time-out.
    qd::op_timer_cb(el, type, io, arg);
}

// Wakes a flow that waits on the delay timer by running its state machine again. If the machine is
// gone when the timer fires, there is nothing to resume, and the operation's done callback is
// called instead.
void force_delay_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    if (QD_cros_t *d = data(h); d != nullptr) {
        Q_event_timer_stop(d->force_delay_timer);
    }
    if (h->sm == nullptr) {
        QD_call_done_cb(h);
        return;
    }
    QD_run_sm(h);
}

// Goes into the state table together with the tip list in QD_dev_cros_select_amount, so the table
// can free its copy.
void choices_free(void *p) {
    Q_list_u64_destroy(static_cast<Q_list_u64_t *>(p));
}

// Expiry triggers nothing here; the card data code starts this timer for PERSIST_MS after a good
// read.
void persistent_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {}

// Runs before the timers are created anew and again on destroy. Each pointer becomes null once its
// timer is removed, so a second call does nothing and the null checks elsewhere stay valid.
void remove_timers(QD_cros_t *d) {
    for (Q_event_timer_t **t : {&d->overall_timer, &d->force_delay_timer, &d->persistent_timer}) {
        if (*t != nullptr) {
            Q_event_timer_remove(*t);
            *t = nullptr;
        }
    }
}

// The first two fields are matched against the reader, the last two are reported. A null caps
// matches whatever capabilities the reader has.
struct Loa {
    const char *kernel, *caps, *id, *pinbypass;
};
// Row order matters, because QD_dev_cros_loas takes the first match: the row with null caps must
// stay last among the rows of its kernel. Kernel 1.1 with caps 6020C8 gives id 2C, while 1.1 with
// caps not listed falls through to 0C.
const Loa LOAS[] = {
    {"1.1", "60F0C8", "1C", "yes"}, {"1.1", "6020C8", "2C", "no"}, {"1.1", "60B0C8", "3C", "yes"},
    {"1.1", "6008C8", "4C", "yes"}, {"1.1", nullptr, "0C", "no"},  {"1.2", "60F8C8", "1C", "yes"},
    {"1.2", "60B8C8", "2C", "yes"}, {"1.2", "6028C8", "3C", "no"}, {"1.2", "60F0C8", "4C", "yes"},
    {"1.2", "60B0C8", "5C", "yes"}, {"1.2", "6020C8", "6C", "no"}, {"1.2", "6008C8", "7C", "no"},
    {"1.2", nullptr, "0C", "no"},
};

} // namespace

extern "C" {

QD_DRIVER_DESCRIPTOR(cros, 1, 0x3du, "BBPos Chipper 2X BT / WisePad 2/3S", "BBPos", 0x45e107u)

const qd::hid_ids_t *QD_dev_hid_ids_cros(void) {
    static const uint16_t pids0[] = {0x5750};
    static const uint16_t pids1[] = {0x0101};
    // Each row holds a vendor id, its product ids and their count. The all-zero row ends the list,
    // so new readers go before it and the count must match the array.
    static const qd::hid_ids_t ids[] = {{0x2C69, pids0, 1}, {0x15A2, pids1, 1}, {0, nullptr, 0}};
    return ids;
}

const char *const *QD_dev_bluetooth_uuids_cros(void) {
    // The null entry ends the list, and the array is static because the caller receives a pointer
    // to it.
    static const char *const list[] = {"00001101-0000-1000-8000-00805F9B34FB", nullptr};
    return list;
}

const char *const *QD_dev_ble_uuids_cros(void) {
    static const char *const list[] = {"FFA0", nullptr};
    return list;
}

// A neutral name of our own: it only matches accessories listed by name,
// and an open takes the protocol from its location ("MFI:<protocol>").
const char *const *QD_dev_mfi_protocols_cros(void) {
    static const char *const list[] = {"com.bbpos.cros-reader", nullptr};
    return list;
}

// Computed afresh on each call, so the answer follows what card_fw and model hold at that moment.
// With card_fw set, the three lowest bits are added to the base bit, giving 0x400007.
uint32_t QD_dev_cros_caps(QD_t *h) {
    QD_cros_t *d = data(h);
    if (d == nullptr) {
        return 0;
    }
    uint32_t caps = d->card_fw ? 0x400007u : 0x400000u;
    if (d->model == CROS_MODEL_WPC2) {
        caps |= 0x100u | 0x2000u | 0x4000u | 0x10000u | 0x40000u;
    } else if (d->model == CROS_MODEL_WPS3) {
        caps |= 0x100u;
    }
    return caps;
}

QD_result_t QD_dev_cros_connected(QD_t *h, Q_event_t *loop) {
    QD_cros_t *d = data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // Timers from an earlier connect go first, so a repeated call leaves none behind on the old
    // loop. Without a loop the pointers stay null, which is why code that starts or stops a timer
    // checks them.
    remove_timers(d);
    if (loop != nullptr) {
        d->overall_timer = Q_event_timer_add(loop, overall_timer_cb, h);
        d->force_delay_timer = Q_event_timer_add(loop, force_delay_timer_cb, h);
        d->persistent_timer = Q_event_timer_add(loop, persistent_timer_cb, h);
        for (Q_event_timer_t *t : {d->overall_timer, d->force_delay_timer, d->persistent_timer}) {
            // A fire count of 1 makes each timer a one-shot that has to be started again for every
            // use.
            Q_event_timer_set_firecount(t, 1);
        }
    }
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_cros_open(QD_t *h) {
    QD_cros_t *d = data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_cros_clear_state(h, true);
    // These flags sit in the driver data and are reset by hand. QD_dev_cros_payment_start resets
    // the last two but leaves cancel_failed alone.
    d->cancel_failed = d->removal_failed = d->contactless = false;
    return install(h, QD_cros_flow_open());
}

// Also installed as the reset_state slot, so a close and a reset both run the cancel flow.
QD_result_t QD_dev_cros_close(QD_t *h) {
    if (data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_cros_clear_state(h, false);
    return install(h, QD_cros_flow_cancel());
}

void QD_dev_cros_destroy(QD_t *h) {
    QD_cros_t *d = data(h);
    if (d == nullptr) {
        return;
    }
    // The timers must go before the driver data: their callbacks look that data up through the
    // handle, and the only pointers to the timers are stored in it.
    remove_timers(d);
    delete d;
    h->driver_data = nullptr;
}

// The flow is left on the handle and works after this call, so the arguments are stored in the
// state table under their CROS_ keys. The unnamed bool is ignored.
QD_result_t QD_dev_cros_payment_start(QD_t *h, int type, uint64_t amount, bool, uint32_t interfaces,
                                      int64_t timeout_ms) {
    QD_cros_t *d = data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_cros_clear_state(h, true);
    Q_hash_multi_u64_insert_int(st(h), CROS_TRANTYPE, type);
    Q_hash_multi_u64_insert_uint(st(h), CROS_AMOUNT, amount);
    // A balance inquiry is not taken by a tap.
    Q_hash_multi_u64_insert_uint(st(h), CROS_INTERFACES,
                                 type == QD_TRANTYPE_BALANCE ? interfaces & ~QD_INTERFACE_CONTACTLESS
                                                             : interfaces);
    // A negative time-out means that none was given: the key is then left out, as for
    // QD_dev_cros_payment_begin, which passes -1. Zero is stored like any other value.
    if (timeout_ms >= 0) {
        Q_hash_multi_u64_insert_int(st(h), CROS_TIMEOUT, timeout_ms);
    }
    d->removal_failed = d->contactless = false;
    return install(h, QD_cros_flow_payment_start());
}

QD_result_t QD_dev_cros_payment_begin(QD_t *h, int type, uint64_t amount, uint32_t interfaces) {
    return QD_dev_cros_payment_start(h, type, amount, false, interfaces, -1);
}

QD_result_t QD_dev_cros_keyed(QD_t *h, int type, uint64_t amount, uint32_t flags) {
    if (data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_cros_clear_state(h, true);
    Q_hash_multi_u64_insert_int(st(h), CROS_TRANTYPE, type);
    Q_hash_multi_u64_insert_uint(st(h), CROS_AMOUNT, amount);
    // Both kinds of payment share one start flow; this key, which QD_dev_cros_payment_start does
    // not write, marks a keyed entry and carries its flags.
    Q_hash_multi_u64_insert_uint(st(h), CROS_KEYED, flags);
    return install(h, QD_cros_flow_payment_start());
}

QD_result_t QD_dev_cros_payment_complete(QD_t *h, const char *icc, bool offline) {
    if (data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // Completion needs an EMV transaction in progress. The test comes before the state is cleared,
    // so a refused call changes only the result.
    if (!flag(h, CROS_IN_EMV)) {
        return answer(h, QD_RESULT_CANNOTRUN);
    }
    QD_cros_clear_state(h, false);
    Q_hash_multi_u64_insert_str(st(h), CROS_ONLINE_DATA, icc != nullptr ? icc : "");
    Q_hash_multi_u64_insert_bool(st(h), CROS_OFFLINE, offline);
    return install(h, QD_cros_flow_payment_complete());
}

QD_result_t QD_dev_cros_input(QD_t *h, int type) {
    if (data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The reverse of the test in QD_dev_cros_payment_complete: an input is refused while an EMV
    // transaction is in progress.
    if (flag(h, CROS_IN_EMV)) {
        return answer(h, QD_RESULT_CANNOTRUN);
    }
    QD_cros_clear_state(h, false);
    // Only these two input types are accepted; 6 is also what QD_dev_cros_select_amount passes
    // when it asks for a keyed tip. QD_cros_clear_state has already run, even when the type is
    // refused.
    if (type != 4 && type != 6) {
        return answer(h, QD_RESULT_PARAMNOTSUPPORTED, "Unsupported input type");
    }
    Q_hash_multi_u64_insert_uint(st(h), CROS_INPUT_TYPE, static_cast<uint64_t>(type));
    Q_hash_multi_u64_insert_bool(st(h), CROS_INPUT, true);
    return install(h, QD_cros_flow_input_amount());
}

QD_result_t QD_dev_cros_select_amount(QD_t *h, int type, int, uint64_t amount, const Q_list_u64_t *choices,
                                      bool allow_other) {
    QD_cros_t *d = data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (flag(h, CROS_IN_EMV)) {
        return answer(h, QD_RESULT_CANNOTRUN);
    }
    if (type == 2) {
        return answer(h, QD_RESULT_PARAMNOTSUPPORTED, "Cashback entry not allowed");
    }
    if (type != 1) {
        return answer(h, QD_RESULT_PARAMNOTSUPPORTED, "Unsupported amount type");
    }
    // The selection works with exactly three choices. With any other number, or no list, only a
    // WPC2 whose caller allows another amount gets the keyed entry; the rest end with an error
    // text.
    if (choices == nullptr || Q_list_u64_count(choices) != 3) {
        // A reader that takes a keyed tip asks for one instead.
        if (d->model == CROS_MODEL_WPC2 && allow_other) {
            return QD_dev_cros_input(h, 6);
        }
        return answer(h, QD_RESULT_INVALIDUSE, "Must specify 3 tip options");
    }
    QD_cros_clear_state(h, true);
    Q_hash_multi_u64_insert_uint(st(h), CROS_AMOUNT, amount);
    Q_hash_multi_u64_insert_uint(st(h), CROS_SELECT_TYPE, 1);
    Q_hash_multi_u64_insert_bool(st(h), CROS_ALLOW_OTHER, allow_other);
    // The list belongs to the caller and may be gone by the time the flow reads it, so the state
    // table gets a copy of its own.
    Q_list_u64_t *copy = Q_list_u64_duplicate(choices);
    // A failure here is returned directly and not through answer(), and no flow is installed.
    if (copy == nullptr || !Q_hash_multi_u64_insert_ptr(st(h), CROS_CHOICES, copy, choices_free)) {
        Q_list_u64_destroy(copy);
        return QD_RESULT_GENERICFAIL;
    }
    return install(h, QD_cros_flow_select_amount());
}

QD_result_t QD_dev_cros_confirm(QD_t *h, const char *text, const char *, int, uint64_t) {
    if (data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (text == nullptr || *text == '\0') {
        return answer(h, QD_RESULT_PARAMNOTSUPPORTED);
    }
    QD_cros_clear_state(h, true);
    Q_hash_multi_u64_insert_str(st(h), CROS_TEXT, text);
    // The display flow serves this slot and QD_dev_cros_display_string; this flag is what tells a
    // question from a plain message.
    Q_hash_multi_u64_insert_bool(st(h), CROS_CONFIRM, true);
    return install(h, QD_cros_flow_display_message());
}

QD_result_t QD_dev_cros_display_string(QD_t *h, const char *text) {
    if (data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (text == nullptr || *text == '\0') {
        return answer(h, QD_RESULT_PARAMNOTSUPPORTED);
    }
    QD_cros_clear_state(h, false);
    Q_hash_multi_u64_insert_str(st(h), CROS_TEXT, text);
    return install(h, QD_cros_flow_display_message());
}

QD_result_t QD_dev_cros_info(QD_t *h) {
    if (data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The old result is dropped and replaced by a copy of the known info, so the flow can add to
    // the result without touching h->info. With no info yet, the result starts empty.
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = h->info != nullptr ? Q_hash_dict_duplicate(h->info) : Q_hash_dict_create(16, 75, 0);
    return install(h, QD_cros_flow_info(true));
}

QD_result_t QD_dev_cros_loas(QD_t *h) {
    QD_cros_t *d = data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // Answered from what the handle already holds, without a flow. With no info or no kernel
    // version no row matches, and the operation ends as unsupported.
    const char *kernel = h->info != nullptr ? Q_hash_dict_get(h->info, "device_kernver") : nullptr;
    const Loa *hit = nullptr;
    for (const Loa &l : LOAS) {
        if (kernel == nullptr || std::strcmp(kernel, l.kernel) != 0) {
            continue;
        }
        // Capabilities are compared without regard to letter case, the kernel version exactly.
        if (l.caps == nullptr || strcasecmp(l.caps, d->termcaps.c_str()) == 0) {
            hit = &l;
            break;
        }
    }
    if (hit == nullptr) {
        return answer(h, QD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
    }
    std::string csv = "id,termtype,termcaps,addltermcaps,pinbypass\n";
    // One data line under the header line: kernel 1.2 with caps 60F8C8 gives a line that starts
    // with "1C," and ends with ",yes".
    csv += std::string(hit->id) + "," + d->termtype + "," + d->termcaps + "," + d->addtermcaps + "," +
           hit->pinbypass + "\n";
    Q_hash_dict_insert(qd::result_dict(h), "loa", csv.c_str());
    return answer(h, QD_RESULT_SUCCESS);
}

QD_result_t QD_dev_cros_get_loadid(QD_t *h) {
    if (data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // A missing load id is no error: the result then carries an empty value and the operation
    // still succeeds.
    const char *id = h->info != nullptr ? Q_hash_dict_get(h->info, "loadid") : nullptr;
    Q_hash_dict_insert(qd::result_dict(h), "loadid", id != nullptr ? id : "");
    return answer(h, QD_RESULT_SUCCESS);
}

QD_result_t QD_dev_cros_load(QD_t *h, bool) {
    if (data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_cros_clear_state(h, false);
    return install(h, QD_cros_flow_load());
}

QD_result_t QD_dev_cros_setup_io(QD_t *h, Q_io_t *io) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The connection kind is handed down because the channel layer chooses its handshake and its
    // packet framing by it.
    return QD_cros_add_channel_layer(io, static_cast<uint32_t>(h->conn)) != nullptr ? QD_RESULT_SUCCESS
                                                                                    : QD_RESULT_GENERICFAIL;
}

// The link trace shows each whole message; the data of those that carry
// card data (the card read, the EMV data going online, the transaction
// result, an input) stay out of the log, which names only their size.
void QD_dev_cros_trace(QD_t *h, int type, const uint8_t *data, size_t len) {
    if (h == nullptr || (type != 1 && type != 2)) {
        return;
    }
    QD_dev_log(h, QD_LOG_IO, "%s", type == 1 ? "READ:" : "WRITE:");
    size_t off = 0;
    // Each message has two command bytes, one further byte, two length bytes, the data and one
    // closing byte, so it spans n + 6 bytes. Length bytes 00 10 give n = 16, and the next message
    // starts 22 bytes on.
    while (off + 6 <= len) {
        size_t n = static_cast<size_t>(data[off + 3]) << 8 | data[off + 4];
        // A length that points past the buffer ends the walk before anything is read there; the
        // rest is only counted below.
        if (off + n + 6 > len) {
            break;
        }
        uint32_t cmd = static_cast<uint32_t>(data[off]) << 8 | data[off + 1];
        // Every command not named here is dumped in full, so a new command that carries card data
        // must be added to this test.
        if (cmd == 0x0102 || cmd == 0x0204 || cmd == 0x0226 || cmd == 0x0248) {
            QD_dev_log(h, QD_LOG_IO, "0x%04X (%s): %zu data bytes not shown", cmd, QD_cros_cmd_to_string(cmd),
                       n);
        } else {
            QD_dev_log_hexdump(h, QD_LOG_IO, data + off, n + 6);
        }
        off += n + 6;
    }
    // The rest may be the start of a message with card data, so only its size is logged.
    if (off < len) {
        QD_dev_log(h, QD_LOG_IO, "%zu bytes of no whole message not shown", len - off);
    }
}

void QD_dev_cros_op_done(QD_t *h, int) {
    QD_cros_clear_state(h, false);
}

bool QD_dev_create_cros(QD_t *h) {
    if (!qd::driver_create(h, {.baud = 115200, .separate_writes = true})) {
        return false;
    }
    // Driver data already on the handle are kept, so a second create neither leaks them nor loses
    // their state.
    if (h->driver_data == nullptr) {
        h->driver_data = new QD_cros_t{};
    }
    h->slots.caps = QD_dev_cros_caps;
    h->slots.connected = QD_dev_cros_connected;
    h->slots.open = QD_dev_cros_open;
    h->slots.close = QD_dev_cros_close;
    h->slots.reset_state = QD_dev_cros_close;
    h->slots.destroy = QD_dev_cros_destroy;
    h->slots.payment_begin = QD_dev_cros_payment_begin;
    h->slots.payment_start = QD_dev_cros_payment_start;
    h->slots.keyed = QD_dev_cros_keyed;
    h->slots.payment_complete = QD_dev_cros_payment_complete;
    h->slots.input = QD_dev_cros_input;
    h->slots.select_amount = QD_dev_cros_select_amount;
    h->slots.confirm = QD_dev_cros_confirm;
    h->slots.display_string = QD_dev_cros_display_string;
    h->slots.info = QD_dev_cros_info;
    h->slots.loas = QD_dev_cros_loas;
    h->slots.get_loadid = QD_dev_cros_get_loadid;
    h->slots.load = QD_dev_cros_load;
    h->slots.setup_io = QD_dev_cros_setup_io;
    h->slots.op_done = QD_dev_cros_op_done;
    h->slots.trace = QD_dev_cros_trace;
    return true;
}

} // extern "C"
