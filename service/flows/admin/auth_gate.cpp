// The flows' side of the brake on password guessing.
//
// The peer is what the connection limit counts by: a program of this
// machine by the account owning its socket, another machine by its address
// (an IPv6 one by its /64, which one host holds whole).  It is taken when
// the check is first asked for and kept on the transaction, so that a
// connection closed meanwhile does not make its failure nobody's.
#include "flows/admin/auth_gate.h"

#include "comm/comm.h"
#include "comm/comm_dispatch.h"
#include "core/auth_brake.h"
#include "core/logging.h"
#include "flows/flow_util.h"

#include <corlane/clock.h>
#include <corlane/text.h>

#include <arpa/inet.h>
#include <cctype>
#include <string>

namespace {

constexpr int64_t kMaxHoldMs = 45000;

std::string credential(o_txn_t *txn, const char *key) {
    char *v = txn->credentials != nullptr ? o_enc_dict_get_direct(txn->credentials, key) : nullptr;
    std::string out = v != nullptr ? v : "";
    if (v != nullptr) {
        txn_secret_free(v);
    }
    return out;
}

std::string peer_of(o_txn_t *txn) {
    if (txn->inprocess || txn->internal) {
        return "";
    }
    std::string addr = comm_txn_peer_addr(txn);
    if (addr.empty()) {
        return "";
    }
    uint32_t uid = 0;
    if (comm_is_own_address(addr) && comm_dispatch_env().peer_uid(txn, &uid)) {
        return "account " + std::to_string(uid);
    }
    unsigned char a6[16];
    if (inet_pton(AF_INET6, addr.c_str(), a6) == 1) {
        char text[INET6_ADDRSTRLEN] = "";
        for (int i = 8; i < 16; i++) {
            a6[i] = 0;
        }
        inet_ntop(AF_INET6, a6, text, sizeof text);
        return std::string("address ") + text + "/64";
    }
    return "address " + addr;
}

std::string name_of(o_txn_t *txn) {
    std::string name = txn->apikey_auth ? credential(txn, "auth_apikey_id") : credential(txn, "username");
    if (name.empty()) {
        return "";
    }
    for (char &c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return (txn->apikey_auth ? "key " : "user ") + name;
}

} // namespace

int o_auth_gate(o_txn_t *txn) {
    if (txn->auth_passed) {
        return Q_SM_NEXT;
    }
    if (txn->auth_out) {
        // An earlier check of this transaction was never told its end.
        o_auth_gate_done(txn, O_AUTH_UNDECIDED);
    }
    int64_t now = Q_time_mono_ms();
    if (txn->auth_wait_since_ms == 0) {
        txn->auth_name = name_of(txn);
        txn->auth_peer = txn->auth_name.empty() ? "" : peer_of(txn);
    }
    int64_t wait = o_auth_brake_admit(txn->auth_peer, txn->auth_name, now, &txn->auth_name_held);
    if (wait == 0) {
        txn->auth_wait_since_ms = 0;
        txn->auth_out = !txn->auth_name.empty();
        return Q_SM_NEXT;
    }
    if (txn->auth_wait_since_ms == 0) {
        txn->auth_wait_since_ms = now;
        ordanel::flow::tlog(O_LOG_TRAN_DETAIL, txn,
                            "Holding the credentials check of %s: failed authentications",
                            txn->auth_peer.c_str());
    }
    // A shutdown or a settings change waits for running requests: a held
    // one is answered now rather than hold them up.
    if (now - txn->auth_wait_since_ms + wait > kMaxHoldMs || comm_dispatch_env().shutting_down() ||
        comm_modifyconfig_running()) {
        txn->auth_wait_since_ms = 0;
        txn->quorvan_status = O_QUORVAN_STATUS_AUTH;
        o_txn_set_result(txn, O_ERR_QUORVAN_AUTH_ERROR, "Too many failed authentications: try again later");
        return Q_SM_ERROR;
    }
    o_txn_queue_sm_runner_after(txn, static_cast<uint64_t>(wait));
    return Q_SM_WAIT;
}

void o_auth_gate_done(o_txn_t *txn, int outcome) {
    if (!txn->auth_out) {
        return;
    }
    txn->auth_out = false;
    txn->auth_passed = outcome == O_AUTH_PASSED;
    o_auth_brake_done(txn->auth_peer, txn->auth_name, txn->auth_name_held, outcome, Q_time_mono_ms());
}
