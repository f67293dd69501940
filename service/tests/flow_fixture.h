// A transaction for one flow's machine to run over, made as a request with
// no fields makes it, and freed with the machine.
#ifndef ORDANEL_TESTS_FLOW_FIXTURE_H
#define ORDANEL_TESTS_FLOW_FIXTURE_H

#include "flows/flows.h"

namespace fixture {

class FlowTxn {
  protected:
    // Takes the machine; the transaction module is set up first.
    void make_txn(Q_state_machine_t *machine) {
        o_txn_init();
        Q_hash_dict_t *req = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
        txn = o_txn_create(nullptr, req, nullptr);
        Q_hash_dict_destroy(req);
        sm = machine;
    }
    void free_txn() {
        Q_state_machine_destroy(sm);
        o_txn_destroy(txn);
        o_txn_deinit();
    }

    o_txn_t *txn = nullptr;
    Q_state_machine_t *sm = nullptr;
};

} // namespace fixture

#endif
