// The xpi device type: Verifone terminals with the XPI application.
// Creation fills the handle's settings, allocates the driver's record and
// fills the slots whose work exists; every operation slot clears and fills
// the per-operation state and leaves the operation's flow on the handle.
#include "xpi/xpi_sm.h"

#include "qd_driver_create.h"
#include "qd_drivers.h"
#include "qd_format.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

using xpi::install;

// The slot's own part once the handle has its driver record, with the
// per-operation state cleared first (fully, or keeping what a payment
// carries from one operation to the next).
template <class Part> QD_result_t fresh(QD_t *h, bool full, Part part) {
    // A refused handle returns here, before part runs. That is why callers pass their flow as a
    // lambda: the machine is not built until the handle is ready, so there is none to free on this
    // path.
    if (!xpi::ready(h, full ? xpi::Clear::FULL : xpi::Clear::PARTIAL)) {
        return QD_RESULT_INVALIDUSE;
    }
    return part();
}

} // namespace

extern "C" {

QD_DRIVER_DESCRIPTOR(xpi, 1, 0xc2u, "Verifone XPI", "Verifone", 0x65ff07u)

bool QD_dev_create_xpi(QD_t *h) {
    // The named settings are applied by the shared creation code. When that fails nothing of this
    // driver has been allocated yet, so there is nothing to undo.
    if (!qd::driver_create(h, {.baud = 115200,
                               .separate_writes = true,
                               .reconnect_interval_ms = 1000,
                               .reconnect_attempts = 60,
                               .reconnect_after_reboot = true})) {
        return false;
    }
    // The braces zero the record, so model starts at 0 and QD_dev_xpi_caps answers 0 until a model
    // is stored. The handle owns it; QD_dev_xpi_destroy frees it.
    h->driver_data = new QD_xpi_t{};
    h->slots.caps = QD_dev_xpi_caps;
    h->slots.open = QD_dev_xpi_open;
    h->slots.open_reboot = QD_dev_xpi_open_reboot;
    h->slots.close = QD_dev_xpi_close;
    h->slots.destroy = QD_dev_xpi_destroy;
    h->slots.payment_start_cancel = QD_dev_xpi_payment_start_cancel;
    h->slots.display_string = QD_dev_xpi_display_string;
    h->slots.info = QD_dev_xpi_info;
    h->slots.loas = QD_dev_xpi_loas;
    h->slots.setup_io = QD_dev_xpi_setup_io;
    h->slots.op_done = QD_dev_xpi_op_done;
    h->slots.reboot = QD_dev_xpi_reboot;
    h->slots.payment_begin = QD_dev_xpi_payment_begin;
    h->slots.payment_start = QD_dev_xpi_payment_start;
    h->slots.payment_continue = QD_dev_xpi_payment_continue;
    h->slots.payment_complete = QD_dev_xpi_payment_complete;
    h->slots.nonfinancial_swipe = QD_dev_xpi_nonfinancial_swipe;
    h->slots.keyed = QD_dev_xpi_keyed;
    h->slots.pin = QD_dev_xpi_pin;
    h->slots.signature = QD_dev_xpi_signature;
    h->slots.input = QD_dev_xpi_input;
    h->slots.cardclass = QD_dev_xpi_cardclass;
    h->slots.select_amount = QD_dev_xpi_select_amount;
    h->slots.confirm = QD_dev_xpi_confirm;
    h->slots.set_datetime = QD_dev_xpi_set_datetime;
    h->slots.remove_card = QD_dev_xpi_remove_card;
    h->slots.trace = QD_dev_xpi_trace;
    h->slots.load = QD_dev_xpi_load;
    h->slots.get_loadid = QD_dev_xpi_get_loadid;
    return true;
}

// ---- tables ----

int32_t QD_xpi_model_from_str(const char *text) {
    // The position gives the model number: "e285" sits at index 1 and returns 2. Inserting or
    // reordering names changes the numbers of those behind, so new ones belong at the end. 0 means
    // null or unknown text.
    static const char *const models[] = {
        "M400 WIFI/BT PINPAD", "e285", "e280s", "v200c", "p400", "p200", "v400m", "v400c"};
    if (text == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < sizeof models / sizeof models[0]; ++i) {
        if (strcasecmp(text, models[i]) == 0) {
            return static_cast<int32_t>(i + 1);
        }
    }
    return 0;
}

// Gives the version in hundredths, or -1 for text that is not a plain number: "19.05" becomes 1905
// and "19" becomes 1900.
int32_t QD_xpi_version_from_str(const char *text) {
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    // Digits and one decimal point only: no sign, exponent or spaces.
    const std::string s = text;
    // Two different positions for the first and last point mean more than one, as in "1.2.3". The
    // last test turns away a lone ".", which has no digit.
    if (s.find_first_not_of("0123456789.") != std::string::npos || s.find('.') != s.rfind('.') ||
        s.find_first_of("0123456789") == std::string::npos) {
        return -1;
    }
    double v = std::strtod(text, nullptr);
    // The limit keeps the product within int32_t: 2e7 times 100 is 2,000,000,000, just under the
    // maximum of 2,147,483,647. The negated form would turn away a NaN as well.
    if (!(v < 2e7)) {
        return -1;
    }
    // Rounding matters because a decimal fraction is seldom exact in binary; plain truncation
    // could turn 19.99 into 1998.
    return static_cast<int32_t>(std::llround(v * 100));
}

// Both ends of the range count, so "19", "19.5" and "20.00" pass and "20.01" does not. The strict
// parse comes first because strtod alone would accept "19abc" as 19.
bool QD_dev_xpi_version_is_supported(const char *text) {
    if (QD_xpi_version_from_str(text) < 0) {
        return false;
    }
    double v = std::strtod(text, nullptr);
    return v >= 19.00 && v <= 20.00;
}

// The driver's record, or null for a null handle or one whose record is gone, so callers test the
// result.
QD_xpi_t *QD_dev_xpi_data(QD_t *h) {
    return h != nullptr ? static_cast<QD_xpi_t *>(h->driver_data) : nullptr;
}

// ---- per-operation state ----

void QD_dev_xpi_clear_state(QD_t *h, bool full) {
    if (h == nullptr) {
        return;
    }
    // This flag lives in the driver's record, not in the keyed state, so it is reset even when
    // driver_state is missing.
    if (QD_xpi_t *d = QD_dev_xpi_data(h)) {
        d->cancel_sent = false;
    }
    if (h->driver_state == nullptr) {
        return;
    }
    // The ICC data for payment complete (3), its offline flag (4), the
    // card wait (11) and the new date (15) are overwritten by their slots.
    static const uint64_t always[] = {6,  7,  8,  9,  10, 12, 13, 14, 16, 17,
                                      18, 19, 20, 21, 22, 23, 24, 25, 27, 28};
    // These keys go in a full clear alone. A partial one leaves them so that
    // QD_dev_xpi_payment_continue still finds the card data, contactless flag and transaction type
    // of the start.
    static const uint64_t payment[] = {XPI_CLESS, XPI_CARD_ICC, XPI_TRANTYPE, XPI_KEPT};
    if (full) {
        for (uint64_t k : payment) {
            Q_hash_multi_u64_remove(h->driver_state, k);
        }
    }
    for (uint64_t k : always) {
        Q_hash_multi_u64_remove(h->driver_state, k);
    }
}

void QD_dev_xpi_set_result(QD_t *h, QD_result_t code, const char *format, ...) {
    if (h == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    qd::set_result_v(h, code, QD_LOG_INFO, "XPI", format, ap);
    va_end(ap);
}

// ---- slots ----

uint32_t QD_dev_xpi_caps(QD_t *h) {
    // No capabilities are reported until the model is known.
    QD_xpi_t *d = QD_dev_xpi_data(h);
    if (d == nullptr || d->model == 0) {
        return 0;
    }
    // The four listed models have the bit 0x80 on top of the value the others get, which is also
    // the one in the descriptor.
    switch (d->model) {
    case XPI_MODEL_M400:
    case XPI_MODEL_E285:
    case XPI_MODEL_E280S:
    case XPI_MODEL_V400C:
        return 0x65ff87u;
    default:
        return 0x65ff07u;
    }
}

QD_result_t QD_dev_xpi_open(QD_t *h) {
    return fresh(h, true, [&] { return install(h, QD_dev_xpi_flow_open()); });
}

QD_result_t QD_dev_xpi_open_reboot(QD_t *h) {
    return fresh(h, true, [&] { return install(h, QD_dev_xpi_flow_open_reboot()); });
}

QD_result_t QD_dev_xpi_close(QD_t *h) {
    return fresh(h, true, [&] { return install(h, QD_dev_xpi_flow_reset()); });
}

void QD_dev_xpi_destroy(QD_t *h) {
    // Clearing the pointer after the delete makes a second call do nothing.
    if (QD_xpi_t *d = QD_dev_xpi_data(h)) {
        delete d;
        h->driver_data = nullptr;
    }
}

QD_result_t QD_dev_xpi_payment_start_cancel(QD_t *h) {
    // The same reset flow as in close, but run inside the QD_dev_xpi_flow_sm wrapper, which close
    // does without.
    return fresh(h, true, [&] { return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_reset())); });
}

QD_result_t QD_dev_xpi_info(QD_t *h) {
    // Answered at once from the information already on the handle: no flow is installed and
    // nothing is sent.
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_dict_destroy(h->result_dict);
    // The result gets its own copy, so changing or destroying it leaves h->info as it was. Without
    // stored information the result is an empty dictionary.
    h->result_dict = h->info != nullptr ? Q_hash_dict_duplicate(h->info) : Q_hash_dict_create(16, 75, 0);
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_xpi_loas(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // A fixed CSV table, header line first, answered without asking the terminal.
    Q_hash_dict_insert(qd::result_dict(h), "loa",
                       "id,termtype,termcaps,addltermcaps\n"
                       "1C,22,E0F8C8,F000F0A001\n"
                       "2C,22,E0B8C8,F000F0A001\n"
                       "5C,25,60D8C8,6000F05001\n"
                       "7C,25,6098C8,6000F05001\n"
                       "9C,22,E008C8,F000F0A001\n"
                       "10C,22,E068C8,F000F0A001\n");
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_xpi_setup_io(QD_t *h, Q_io_t *io) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    return QD_xpi_io_layer(io, h) ? QD_RESULT_SUCCESS : QD_RESULT_GENERICFAIL;
}

void QD_dev_xpi_trace(QD_t *h, int type, const uint8_t *data, size_t len) {
    // Only messages that carry no card data, PIN, key serial number or
    // typed entry are dumped; any other (and any piece of a message split
    // over reads) shows its size alone.
    static const char *const shown[] = {"S00", "S01", "Z8",  "S95", "E00", "E01", "E14", "D30",
                                        "S14", "S11", "S13", "M42", "M43", "I02", "S22", "C25"};
    if (h == nullptr || type == 3 || data == nullptr) {
        return;
    }
    // Control bytes may come ahead of a message, so they are skipped to find the command name
    // behind them.
    size_t at = 0;
    while (at < len && (data[at] == XPI_ACK || data[at] == XPI_EOT)) {
        ++at;
    }
    const std::string command(reinterpret_cast<const char *>(data) + at, std::min<size_t>(len - at, 3));
    // Data made up of nothing but ACK and EOT bytes is dumped, as it names no command.
    bool dump = at == len;
    for (size_t i = 0; !dump && i < sizeof shown / sizeof shown[0]; ++i) {
        // A prefix match: "Z8" fits whatever its third byte is, while a lone "S0" cut off by a
        // read does not match "S00" and shows its size.
        dump = command.compare(0, std::strlen(shown[i]), shown[i]) == 0;
    }
    if (dump) {
        QD_trace_io(h, type, data, len);
        return;
    }
    std::string name;
    // Other bytes become '?' so that the log line stays printable.
    for (char c : command) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '?';
    }
    QD_dev_log(h, QD_LOG_IO, "%s %zu bytes, %s... (card data not shown)", type == 1 ? "READ:" : "WRITE:", len,
               name.c_str());
}

void QD_dev_xpi_op_done(QD_t *h, int reason) {
    // An operation that simply ended leaves what a payment carries into the
    // next one.
    QD_dev_xpi_clear_state(h, reason != QD_OP_DONE_FINISHED);
}

} // extern "C"
