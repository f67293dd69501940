// Dispatch's links to the rest of the service, and the connection of
// request intake to the transaction object (see comm_dispatch.h).
#include "comm/comm_dispatch.h"
#include "comm/ac_validate.h"
#include "comm/comm_seam.h"

#include "core/denylist.h"
#include "core/denylist_allow.h"
#include "core/intake_seam.h"
#include "core/shared.h"
#include "core/startup.h"
#include "core/txn.h"
#include "core/txn_money.h"
#include "gui/gui_bridge.h"

#include <corlane/clock.h>
#include <corlane/text.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

// Fills the tables of callbacks through which intake, dispatch and the transaction object reach
// one another. comm_dispatch_init saves the transaction entries it finds, installs its own and
// sets this flag; comm_dispatch_deinit cancels the waits, frees the allowlists and puts the saved
// entries back. The dispatch environment is separate: it is built on first use and can be reset to
// its defaults at any point of that cycle. The functions at the end use both to find a
// transaction's peer, record events against it and tell whether it may be held.
std::atomic<bool> connected{false};

// Each list stays null until it is first asked for, and the mutex guards both slots.
struct AllowLists {
    std::mutex mu;
    std::unique_ptr<o_whitelist_t, void (*)(o_whitelist_t *)> unauth{nullptr, o_whitelist_destroy};
    std::unique_ptr<o_whitelist_t, void (*)(o_whitelist_t *)> master{nullptr, o_whitelist_destroy};
};

AllowLists &lists() {
    static AllowLists l;
    return l;
}

const o_whitelist_t *load_list(bool master) {
    AllowLists &l = lists();
    // Held through creation and loading, so a second caller waits instead of getting a half-filled
    // list. The pointer returned still belongs to the slot and is good only until
    // comm_dispatch_deinit resets it; callers must not free it.
    std::lock_guard<std::mutex> lk(l.mu);
    auto &slot = master ? l.master : l.unauth;
    if (!slot) {
        slot.reset(o_whitelist_create());
        o_load_whitelist(slot.get(), master ? "deny_list.master_command_allowlist"
                                            : "deny_list.unauthenticated_allowlist");
    }
    return slot.get();
}

void set_dispatch_defaults(comm_dispatch_env_t &e) {
    // Starts from an empty environment, so an entry replaced earlier does not survive a reset.
    e = comm_dispatch_env_t{};
    e.validate = [](o_txn_t *t, char *err, size_t len) { return ac_validate(t->request, err, len); };
    e.unauthenticated_allowlist = [] { return load_list(false); };
    e.master_command_allowlist = [] { return load_list(true); };
    e.localonly = [] { return comm_is_localonly(); };
    // Without a connection, or for an in-process transaction, this returns false and leaves *uid
    // unwritten, so callers must look at the result first.
    e.peer_uid = [](o_txn_t *t, uint32_t *uid) {
        return !t->inprocess && t->comm != nullptr && comm_state_peer_uid(t->comm, uid);
    };
    // Told to stop; running transactions may still finish (o_up stays true).
    e.shutting_down = [] { return !o_sys_up(); };
    e.ini_status = [] { return o_ini_status(); };
    e.ini_error = [] {
        const char *m = o_ini_error();
        // Building a std::string from a null pointer is undefined, so no message becomes an empty
        // one.
        return std::string(m != nullptr ? m : "");
    };
    e.version = [] { return o_version(); };
    e.device_list = [](uint64_t, std::string &) { return std::string(); };
    // An empty address records nothing and gives false; comm_txn_record_event disconnects the peer
    // on true.
    e.record_event = [](const std::string &addr, int event, uint64_t action) {
        return !addr.empty() &&
               o_bl_record_event_addr(addr.c_str(), nullptr, O_LOGID_CONN, event, action, false);
    };
    /* The running state's description is the operator dialog's status line. */
    e.gui_set_status = [](o_txn_t *, const char *text) { o_gui_set_status(text); };
    e.device_buffer_logging = [](o_txn_t *) { return false; };
    e.now = [] { return Q_time(); };
}

comm_dispatch_env_t &dispatch_env_storage() {
    // Built on the first call, so code that runs during static initialization can use it too.
    // Callers get a reference to this one object, and an entry they change is changed for
    // everyone.
    static comm_dispatch_env_t e = [] {
        comm_dispatch_env_t x;
        set_dispatch_defaults(x);
        return x;
    }();
    return e;
}

// The transaction's own entries, with those that differ once dispatch runs
// the transaction: its result texts, in-process ownership, the final clean-up
// runner and the state machine it owns.
comm_txn_ops_t real_ops() {
    // Entries not replaced below keep what comm_seam_txn_ops gave them.
    comm_txn_ops_t o = comm_seam_txn_ops();
    o.result_csv = [](o_txn_t *t) -> const char * {
        // A report with nothing in it is still a report, not a bare result.
        return t->result_csv_type != 0 || !t->result_csv.empty() ? t->result_csv.c_str() : nullptr;
    };
    o.default_code = [](o_txn_t *t, const char *code) { o_money_default_code(t, code); };
    o.set_result = [](o_txn_t *t, int code, const char *verbiage) {
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        o_txn_set_result(t, code, "%s", verbiage != nullptr ? verbiage : "");
    };
    o.internal_standalone = [](o_txn_t *t) { return t->internal && t->action == O_ACTION_STANDALONE; };
    o.set_inprocess = [](o_txn_t *t) { t->inprocess = true; };
    o.finishing = [](o_txn_t *t) { return t->runner == sm_destroy_runner; };
    o.set_machine = [](o_txn_t *t, Q_state_machine_t *sm) {
        // The transaction owns its machine, so the old one is destroyed when another takes its
        // place. Setting the same one again must not destroy it, or t->sm would point at freed
        // memory.
        if (t->sm != sm) {
            Q_state_machine_destroy(t->sm);
        }
        t->sm = sm;
    };
    o.enable_trace = [](o_txn_t *t) { o_enable_sm_trace(t); };
    return o;
}

} // namespace

comm_dispatch_env_t &comm_dispatch_env() {
    return dispatch_env_storage();
}

// Overwrites the storage in place, so references already taken stay valid. No lock is taken, so no
// other thread may be using the environment meanwhile.
void comm_dispatch_env_reset() {
    set_dispatch_defaults(dispatch_env_storage());
}

namespace {
struct Saved {
    bool have = false;
    comm_txn_ops_t txn{};
};
Saved saved;
} // namespace

void comm_connect_core() {
    intake_seam_t &s = intake_seam();
    s.validator_init = ac_validate_init;
    s.validator_deinit = ac_validate_deinit;
    s.internal_state = [] {
        comm_state_t *state = comm_state_create();
        state->kind = COMM_KIND_FUNC;
        return state;
    };
    s.start = [](o_txn_t *txn) {
        txn->sm = comm_process_action(txn);
        txn->runner = sm_trans_runner;
        o_enable_sm_trace(txn);
        // Queued last, because the runner may be called from then on and needs the machine and
        // runner set above.
        o_txn_queue_sm_runner(txn);
    };
}

void comm_dispatch_init() {
    comm_connect_core();
    comm_env_t &e = comm_env();
    // Only the first init saves. A second one while connected would save the entries of real_ops
    // as the originals, and deinit would then restore those.
    if (!connected) {
        saved.have = true;
        saved.txn = e.txn;
    }
    e.txn = real_ops();
    txn_seam().comm_state_destroy = comm_state_destroy;
    txn_seam().comm_conn_id = [](const comm_state_t *state) -> uint64_t {
        return state != nullptr ? state->conn : 0;
    };
    txn_seam().zerocount_signal = comm_zerocount_signal;
    connected = true;
}

void comm_dispatch_deinit() {
    comm_signatures_forget();
    comm_zerocount_cancel(COMM_WAIT_MODIFY);
    comm_zerocount_cancel(COMM_WAIT_SHUTDOWN);
    // Signals go nowhere from here on, which is why both waits are cancelled first. An empty
    // function rather than null lets transactions that end later still call it.
    txn_seam().zerocount_signal = [](uint64_t) {};
    {
        AllowLists &l = lists();
        std::lock_guard<std::mutex> lk(l.mu);
        l.unauth.reset();
        l.master.reset();
    }
    // A deinit without an init, or a second one, restores nothing. The other txn_seam entries and
    // those of intake_seam stay installed.
    if (connected && saved.have) {
        comm_env().txn = saved.txn;
    }
    connected = false;
}

bool comm_dispatch_connected() {
    return connected;
}

// An empty result means there is no peer address to judge by: no transaction, an in-process one,
// or one without a connection.
std::string comm_txn_peer_addr(o_txn_t *txn) {
    if (txn == nullptr || txn->inprocess || txn->comm == nullptr) {
        return "";
    }
    return comm_state_client_addr(txn->comm);
}

void comm_txn_record_event(o_txn_t *txn, const std::string &addr, int event) {
    // record_event comes first in the condition, so the event is recorded for in-process
    // transactions too; only the disconnect needs a connection.
    if (comm_dispatch_env().record_event(addr, event, txn->action) && !txn->inprocess &&
        txn->comm != nullptr) {
        comm_conn_disconnect(txn->comm->conn);
    }
}

bool comm_txn_holdable(o_txn_t *txn) {
    if (!comm_dispatch_connected()) {
        return true;
    }
    // A second configuration change is answered at once that one is
    // pending, not run after the first.
    if (txn->action == O_ACTION_MODIFYCONFIG) {
        return false;
    }
    static const uint64_t follow_ups = O_ACTION_STATUS | O_ACTION_CANCEL | O_ACTION_TXNFINISH |
                                       O_ACTION_EXTERNALSELECT | O_ACTION_DEVICEPOLEMSG;
    // Actions are bits, so one mask covers all five. Any other action may be held.
    if ((txn->action & follow_ups) == 0) {
        return true;
    }
    const char *o_id = Q_hash_dict_get(txn->request, "o_id");
    // A follow-up whose o_id is registered is not held: a status request for a registered
    // transaction gives false here, and one with an unregistered o_id gives true.
    return !o_txn_uid_registered(o_id);
}
