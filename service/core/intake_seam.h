/* What the core needs from request intake, which sits above it.
 *
 * The core never includes intake's headers: start-up builds intake's request
 * validator, and the device server starts an internal transaction when a
 * terminal on a standalone port opens or beats.  Both go through this table,
 * which intake fills (comm_connect_core) before o_init.
 *
 * Who fills it in production: start-up's o_seams_install (service/seams.cpp)
 * through comm_dispatch_init, which calls comm_connect_core
 * (comm/comm_dispatch.h).  Tests that run dispatch call comm_dispatch_init
 * too; a test that does not keeps the defaults below.
 *
 * Defaults, while intake is not connected:
 *   validator_init    true, nothing built; validator_deinit nothing
 *   internal_state    NULL: no internal transaction is started
 *   start             nothing
 * The table is read without a lock: set it before o_init.
 */
#ifndef ORDANEL_CORE_INTAKE_SEAM_H
#define ORDANEL_CORE_INTAKE_SEAM_H

#include <cstddef>

struct o_txn;
typedef struct o_txn o_txn_t;
typedef struct comm_state comm_state_t;

struct intake_seam_t {
    /* Builds the request validator (o_init); false with the message. */
    bool (*validator_init)(char *err, size_t errlen);
    /* Frees it (o_deinit). */
    void (*validator_deinit)(void);
    /* A new intake state for a request that no connection carries; the
     * transaction created with it owns it. */
    comm_state_t *(*internal_state)(void);
    /* Gives the transaction the machine of its action and queues its runner;
     * the caller holds its runner_mutex. */
    void (*start)(o_txn_t *txn);
};

intake_seam_t &intake_seam();

#endif
