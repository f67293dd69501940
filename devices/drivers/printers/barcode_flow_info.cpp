// The info flow: the scanner tells nothing of itself, so the maker the
// device information gives is the one its type knows.  The info slot
// copied the device information before this runs: the first answer comes
// without the maker, later ones with it.
#include "printers/barcode_int.h"

#include <corlane/dict.h>

namespace {

using qd::kit::add;
using qd::kit::dev;
using qd::kit::machine;

int set_maker(void *d, uint64_t *) {
    QD_t *h = dev(d);
    QD_barcode_data_t *b = barcode_data(h);
    if (h->info == nullptr) {
        h->info = Q_hash_dict_create(16, 75, 0);
    }
    Q_hash_dict_insert(h->info, "device_manuf", b->kind == BARCODE_KIND_INATECK ? "Inateck" : "Unknown");
    h->result = QD_RESULT_SUCCESS;
    return Q_SM_DONE;
}

#define SCANNER_INFO_STATES(S) S(SET_MAKER, 1)
Q_SM_STATES(ScannerInfo, SCANNER_INFO_STATES)
#undef SCANNER_INFO_STATES

} // namespace

extern "C" {

Q_state_machine_t *barcode_flow_info(QD_t *h) {
    if (barcode_data(h) == nullptr) {
        return nullptr;
    }
    Q_state_machine_t *m = machine("Get scanner info", ScannerInfo::name);
    add(m, ScannerInfo::SET_MAKER, "Set scanner maker", set_maker);
    return m;
}

} // extern "C"
