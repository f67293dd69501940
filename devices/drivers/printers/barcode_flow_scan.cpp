// The scan flow: one barcode out of the text lines the scanner sends.  A
// barcode is read only once it is whole (its line end came, or it reached
// the longest length), since a line may arrive in several reads (a BLE
// notification carries a few bytes).  Line ends ahead of it (the LF after
// a CR-ended scan, or a CR and LF that came apart) are skipped.  Whatever
// follows the barcode in the buffer is dropped with it.  There is no
// time-out: the operation ends with a barcode or by cancellation.
#include "printers/barcode_int.h"

#include <corlane/dict.h>
#include <corlane/parser.h>

#include <algorithm>

namespace {

using qd::kit::add;
using qd::kit::dev;
using qd::kit::machine;

bool line_end(uint8_t c) {
    return c == '\r' || c == '\n';
}

int start_scan(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_parser_t *p = h->read_parser;
    if (Q_parser_is_empty(p)) {
        QD_dev_log(h, QD_LOG_DEBUG, "Buffer empty");
        return Q_SM_WAIT;
    }
    const size_t had = Q_parser_len(p);
    const uint8_t *data = Q_parser_data(p);
    size_t skip = 0;
    while (skip < had && line_end(data[skip])) {
        ++skip;
    }
    Q_parser_consume(p, skip);
    if (Q_parser_is_empty(p)) {
        QD_dev_log(h, QD_LOG_DEBUG, "No message found in %zu bytes", had);
        return Q_SM_WAIT;
    }
    data = Q_parser_data(p);
    const size_t len = Q_parser_len(p);
    const size_t limit = std::min<size_t>(len, BARCODE_MAX_LEN);
    size_t n = 0;
    while (n < limit && !line_end(data[n])) {
        ++n;
    }
    if (n == len && len < BARCODE_MAX_LEN) {
        QD_dev_log(h, QD_LOG_DEBUG, "Waiting for the end of a barcode of %zu bytes so far", len);
        return Q_SM_WAIT;
    }
    Q_hash_dict_insert_len(qd::result_dict(h), "barcode", reinterpret_cast<const char *>(data), n);
    Q_parser_clear(p);
    h->result = QD_RESULT_SUCCESS;
    return Q_SM_DONE;
}

#define SCAN_STATES(S) S(START_SCAN, 1)
Q_SM_STATES(Scan, SCAN_STATES)
#undef SCAN_STATES

} // namespace

extern "C" {

Q_state_machine_t *barcode_flow_scan(QD_t *h) {
    if (barcode_data(h) == nullptr) {
        return nullptr;
    }
    Q_state_machine_t *m = machine("Scan barcode", Scan::name);
    add(m, Scan::START_SCAN, "Start scan", start_scan);
    return m;
}

} // extern "C"
