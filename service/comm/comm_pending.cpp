// The pending list of transactions waiting to be started, the client address
// of a request's connection, and the flags that keep an upload and a
// configuration change from running together; all read under the comm mutex.
#include "comm/comm.h"
#include "comm/comm_module.h"

#include <mutex>
#include <string>

using comm_module::C;
using comm_module::Comm;
using comm_module::peer_addr;
using comm_module::release_hold;

void comm_pending_add(o_txn_t *txn) {
    Comm &c = C();
    std::lock_guard lk(c.mu);
    c.pending.push_back(txn);
}

namespace {

/* The oldest pending transaction, taken off the list (the caller holds the
 * module's mutex); NULL when none waits. */
o_txn_t *pop_pending(Comm &c) {
    if (c.pending.empty()) {
        return nullptr;
    }
    o_txn_t *t = c.pending.front();
    c.pending.pop_front();
    return t;
}

} // namespace

o_txn_t *comm_pending_take(void) {
    Comm &c = C();
    std::lock_guard lk(c.mu);
    return pop_pending(c);
}

o_txn_t *comm_pending_take_held(void) {
    Comm &c = C();
    std::lock_guard lk(c.mu);
    o_txn_t *t = pop_pending(c);
    if (t != nullptr) {
        c.bindings[t].holds++;
    }
    return t;
}

void comm_txn_release(o_txn_t *txn) {
    release_hold(txn);
}

size_t comm_pending_count(void) {
    std::lock_guard lk(C().mu);
    return C().pending.size();
}

std::string comm_state_client_addr(const comm_state_t *state) {
    return state != nullptr && state->conn != 0 ? peer_addr(state->conn) : "";
}

bool comm_state_peer_uid(const comm_state_t *state, uint32_t *uid) {
    return state != nullptr && state->conn != 0 && comm_module::peer_uid(state->conn, uid);
}

void comm_set_upload_running(bool on) {
    std::lock_guard lk(C().mu);
    C().upload_running = on;
}

bool comm_upload_running(void) {
    std::lock_guard lk(C().mu);
    return C().upload_running;
}

bool comm_try_begin_upload(const char **why) {
    std::lock_guard lk(C().mu);
    const char *w = C().upload_running         ? "upload already running"
                    : C().modifyconfig_running ? "modify config running"
                                               : nullptr;
    if (why != nullptr) {
        *why = w;
    }
    if (w == nullptr) {
        C().upload_running = true;
    }
    return w == nullptr;
}

void comm_set_modifyconfig_running(bool on) {
    std::lock_guard lk(C().mu);
    C().modifyconfig_running = on;
}

bool comm_modifyconfig_running(void) {
    std::lock_guard lk(C().mu);
    return C().modifyconfig_running;
}

bool comm_try_begin_modifyconfig(void) {
    std::lock_guard lk(C().mu);
    if (C().modifyconfig_running) {
        return false;
    }
    C().modifyconfig_running = true;
    return true;
}
