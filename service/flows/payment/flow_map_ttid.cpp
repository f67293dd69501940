// "Map TTID": turns a caller's transaction id into the payment server's.
// Only the pass-through of a request that names none is built so far.
#include "flows/flows.h"

#include <corlane/text.h>

namespace {

int st_map(void *data, uint64_t *) {
    o_txn_t *txn = static_cast<o_txn_t *>(data);
    if (Q_str_isempty(Q_hash_dict_get(txn->request, "ttid")) &&
        Q_str_isempty(Q_hash_dict_get(txn->request, "o_ttid"))) {
        return Q_SM_DONE;
    }
    o_txn_set_result(txn, O_ERR_ACTION_NOT_SUPPORTED, "Transaction id mapping is not available yet");
    return Q_SM_ERROR;
}

} // namespace

Q_state_machine_t *o_create_state_machine_map_ttid(void) {
    Q_state_machine_t *sm = Q_state_machine_create(0, "Map TTID", 0x80);
    Q_state_machine_insert_state(sm, 1, 0, "Mapping TTID", st_map, nullptr, nullptr);
    return sm;
}
