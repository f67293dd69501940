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
    // A local id in "ttid" names a stored transaction or tab by "o_ttid";
    // one that was never uploaded needs no mapping.
    const char *ttid = Q_hash_dict_get(txn->request, "ttid");
    if (!Q_str_isempty(ttid) && (ttid[0] == 'O' || ttid[0] == 'o')) {
        Q_hash_dict_insert(txn->request, "o_ttid", ttid);
        Q_hash_dict_remove(txn->request, "ttid");
    }
    if (txn->action == O_ACTION_TAB && Q_str_isempty(Q_hash_dict_get(txn->request, "ttid"))) {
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
