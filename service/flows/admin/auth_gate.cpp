// The flows' side of the brake on password guessing.
//
// The source (comm_txn_source) is taken when the request arrives and kept
// on the transaction, so that a connection closed meanwhile does not make
// its failure nobody's; a check still charged when the transaction ends
// stays a failure (core/txn.cpp).
#include "flows/admin/auth_gate.h"

#include "comm/comm.h"
#include "comm/comm_budget.h"
#include "comm/comm_dispatch.h"
#include "core/auth_brake.h"
#include "core/logging.h"
#include "flows/flow_util.h"

#include <corlane/clock.h>
#include <corlane/text.h>

#include <algorithm>
#include <string>

namespace {

constexpr int64_t kMaxHoldMs = 45000;
// A held check looks again at least this often: a stop or a settings change
// answers it at once.
constexpr int64_t kPollMs = 250;

bool has_credentials(o_txn_t *txn) {
    if (txn->credentials == nullptr) {
        return false;
    }
    for (const char *key : {"username", "password", "auth_apikey_id", "auth_apikey_secret"}) {
        char *v = o_enc_dict_get_direct(txn->credentials, key);
        bool given = v != nullptr && *v != '\0';
        if (v != nullptr) {
            txn_secret_free(v);
        }
        if (given) {
            return true;
        }
    }
    return false;
}

} // namespace

int o_auth_gate(o_txn_t *txn) {
    if (txn->auth_passed || txn->auth_out) {
        // Passed already, or a check whose first try got no answer goes on
        // (offline, or online after an unknown user) under its charge.
        return Q_SM_NEXT;
    }
    int64_t now = Q_time_mono_ms();
    if (txn->auth_wait_since_ms == 0) {
        // Taken when the request arrived; a transaction of the service's
        // own making (a terminal's loop) has it taken now.
        if (!has_credentials(txn)) {
            txn->auth_source.clear();
            txn->auth_host.clear();
        } else if (txn->auth_source.empty()) {
            txn->auth_source = comm_txn_source(txn, &txn->auth_host);
        }
    }
    o_auth_admit_t how;
    int64_t wait = o_auth_brake_admit(txn->auth_source, now, &how);
    if (wait == 0) {
        if (txn->auth_wait_since_ms != 0) {
            txn->auth_held_ms += now - txn->auth_wait_since_ms;
        }
        txn->auth_wait_since_ms = 0;
        txn->auth_hold.reset();
        txn->auth_out = !txn->auth_source.empty();
        txn->auth_charged = how.charged;
        txn->auth_busy = false;
        return Q_SM_NEXT;
    }
    if (txn->auth_wait_since_ms == 0) {
        // Held checks are bounded in all and per source: one past them is
        // refused as busy (its password was not looked at), not held.
        txn->auth_hold = comm_budget::hold_check(txn->auth_source);
        if (txn->auth_hold == nullptr) {
            ordanel::flow::tlog(O_LOG_WARN, txn,
                                "(BUSY) Not holding the credentials check of %s: %zu checks are held (%zu of "
                                "its source), all that may be",
                                txn->auth_source.c_str(), comm_budget::checks_held(),
                                comm_budget::checks_held_by(txn->auth_source));
            txn->auth_busy = true;
            o_txn_set_result(txn, O_ERR_TRY_AGAIN,
                             "Ordanel is busy: the request was not taken and nothing was done; send it again "
                             "later");
            return Q_SM_ERROR;
        }
        txn->auth_wait_since_ms = now;
        ordanel::flow::tlog(O_LOG_TRAN_DETAIL, txn,
                            "Holding the credentials check of %s: failed authentications",
                            txn->auth_source.c_str());
    }
    // A shutdown or a settings change waits for running requests: a held
    // one is answered now rather than hold them up.
    // The waits of one check together, whatever brake it went through
    // again (a check never made goes on under the next): one hold in all.
    if (txn->auth_held_ms + now - txn->auth_wait_since_ms + wait > kMaxHoldMs ||
        comm_dispatch_env().shutting_down() || comm_modifyconfig_running()) {
        txn->auth_wait_since_ms = 0;
        txn->auth_held_ms = 0;
        txn->auth_hold.reset();
        if (how.budget) {
            // Held by the guesses of others, not its own: its credentials
            // were never looked at, so it is told busy, as a request
            // refused for want of room is.
            txn->auth_busy = true;
            o_txn_set_result(txn, O_ERR_TRY_AGAIN,
                             "Ordanel is busy: too many password checks of hosts not yet known here; "
                             "nothing was done; send it again later");
            return Q_SM_ERROR;
        }
        txn->quorvan_status = O_QUORVAN_STATUS_AUTH;
        o_txn_set_result(txn, O_ERR_QUORVAN_AUTH_ERROR, "Too many failed authentications: try again later");
        return Q_SM_ERROR;
    }
    o_txn_queue_sm_runner_after(txn, static_cast<uint64_t>(std::min(wait, kPollMs)));
    return Q_SM_WAIT;
}

void o_auth_gate_done(o_txn_t *txn, int outcome) {
    if (!txn->auth_out || outcome == O_AUTH_UNDECIDED) {
        return;
    }
    txn->auth_out = false;
    txn->auth_passed = outcome == O_AUTH_PASSED;
    if (outcome != O_AUTH_NOT_MADE) {
        // Decided: a later check of the transaction is held afresh.
        txn->auth_held_ms = 0;
    }
    o_auth_brake_done(txn->auth_charged, outcome, Q_time_mono_ms(), txn->auth_host);
}
