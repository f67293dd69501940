// The flows' creators, by the names the flows are known by: each row names
// the flow, the machine it builds and its builder.  Tests may replace a
// creator and put the builder back.  The table names every flow builder, so
// it sits above both request intake and the flows: intake declares the
// comm_flow_* calls (comm/comm_dispatch.h) and this file answers them.
#include "comm/comm_dispatch.h"

#include "flows/admin/flow_admin.h"
#include "flows/card/flow_card.h"
#include "flows/emv/flow_emv.h"
#include "flows/flows.h"
#include "flows/mac/flow_mac.h"
#include "flows/prompt/flow_prompt.h"
#include "flows/standalone/flow_standalone.h"
#include "flows/standin/flow_upload.h"
#include "flows/stored/flow_stored.h"
#include "flows/tab/flow_tab.h"
#include "flows/txn/flow_txn.h"

#include <cstring>
#include <mutex>

namespace {

// One flow of the table. Lookups compare name and hand out creator, which equals built unless
// comm_flow_set_creator put another one there. Nothing writes built after the table is
// initialised, so the way back to it is always open.
struct Row {
    const char *name;
    const char *machine;
    // Null until the first find_locked copies built into it, so it is read only after such a
    // lookup and with mu held.
    comm_flow_creator_t creator;
    /* the flow's own builder */
    comm_flow_creator_t built;
};

// The initialisers go by position: the null is creator, the builder is built. Both fields have the
// same type, so swapping them in Row would still compile and leave built null; change both places
// together.
#define BUILT(name, machine, builder)                                                                        \
    { name, machine, nullptr, builder }
// A flow can be found by name only if it has a row here. The entries are constants, so the table
// is in place before any dynamic initialiser of the program runs.
Row rows[] = {
    BUILT("o_create_state_machine_txn_standalone", "Standalone Transaction",
          o_create_state_machine_txn_standalone),
    BUILT("o_create_state_machine_map_ttid", "Map TTID", o_create_state_machine_map_ttid),
    BUILT("o_create_state_machine_txn", "Transaction", o_create_state_machine_txn),
    BUILT("o_create_state_machine_txn_gui", "Transaction - GUI", o_create_state_machine_txn_gui),
    BUILT("o_create_state_machine_cardrequest", "Card request", o_create_state_machine_cardrequest),
    BUILT("o_create_state_machine_passthrough", "Passthrough", o_create_state_machine_passthrough),
    BUILT("o_create_state_machine_passthroughmac", "Passthrough MAC", o_create_state_machine_passthroughmac),
    BUILT("o_create_state_machine_reqsignature", "Request signature", o_create_state_machine_reqsignature),
    BUILT("o_create_state_machine_reqconfirm", "Request confirmation", o_create_state_machine_reqconfirm),
    BUILT("o_create_state_machine_reqinput", "Request input", o_create_state_machine_reqinput),
    BUILT("o_create_state_machine_canceled", "Canceling transaction - d", o_create_state_machine_canceled),
    BUILT("o_create_state_machine_ping", "PING", o_create_state_machine_ping),
    BUILT("o_create_state_machine_ble_scan", "Listing BLE devices", o_create_state_machine_ble_scan),
    BUILT("o_create_state_machine_update_txn_external_select", "Updating external selection",
          o_create_state_machine_update_txn_external_select),
    BUILT("o_create_state_machine_update_txn_pole", "Updating Pole Display",
          o_create_state_machine_update_txn_pole),
    BUILT("o_create_state_machine_update_txn_status", "Requesting status",
          o_create_state_machine_update_txn_status),
    BUILT("o_create_state_machine_update_txn_cancel", "Canceling transaction - u",
          o_create_state_machine_update_txn_cancel),
    BUILT("o_create_state_machine_update_txn_transfer_state", "Transfering transaction state",
          o_create_state_machine_update_txn_transfer_state),
    BUILT("o_create_state_machine_expire_merch_info", "Expire merchant information",
          o_create_state_machine_expire_merch_info),
    BUILT("o_create_state_machine_store_tran_update", "Updating stored transaction data",
          o_create_state_machine_store_tran_update),
    BUILT("o_create_state_machine_store_tran_void", "Voiding stored transaction data",
          o_create_state_machine_store_tran_void),
    BUILT("o_create_state_machine_store_tran_list", "Listing stored transaction data",
          o_create_state_machine_store_tran_list),
    BUILT("o_create_state_machine_store_tran_totals", "Gettings stored transaction totals",
          o_create_state_machine_store_tran_totals),
    BUILT("o_create_state_machine_store_tran_send_maybe", "Sending transactions",
          o_create_state_machine_store_tran_send_maybe),
    BUILT("o_create_state_machine_store_tran_response_get", "Getting stored transaction response",
          o_create_state_machine_store_tran_response_get),
    BUILT("o_create_state_machine_store_tran_response_list", "Listing stored response data",
          o_create_state_machine_store_tran_response_list),
    BUILT("o_create_state_machine_store_tran_response_del", "Deleting stored transaction response",
          o_create_state_machine_store_tran_response_del),
    BUILT("o_create_state_machine_store_tran_activity", "Getting standin authorization activity",
          o_create_state_machine_store_tran_activity),
    BUILT("o_create_state_machine_store_tran_send", "Send stored transactions",
          o_create_state_machine_store_tran_send),
    BUILT("o_create_state_machine_ipclientlist", "IP Client List", o_create_state_machine_ipclientlist),
    BUILT("o_create_state_machine_modify_config", "Modify configuration",
          o_create_state_machine_modify_config),
    BUILT("o_create_state_machine_shutdown", "Shutdown", o_create_state_machine_shutdown),
    BUILT("o_create_state_machine_store_tab_close_force", "Closing tab - Force",
          o_create_state_machine_store_tab_close_force),
    BUILT("o_create_state_machine_txn_tab_close", "Transaction - Tab Close",
          o_create_state_machine_txn_tab_close),
    BUILT("o_create_state_machine_chkpwd", "Check password", o_create_state_machine_chkpwd),
    BUILT("o_create_state_machine_merchinfo", "Merchant info", o_create_state_machine_merchinfo),
    BUILT("o_create_state_machine_stored_keys_pull", "Stored Keys - Pull",
          o_create_state_machine_stored_keys_pull),
    BUILT("o_create_state_machine_binranges", "Payment Server bin ranges", o_create_state_machine_binranges),
    BUILT("o_create_state_machine_db_query", "DB Query", o_create_state_machine_db_query),
    BUILT("o_create_state_machine_verify_device", "Verify - device", o_create_state_machine_verify_device),
    BUILT("o_create_state_machine_verify_gui", "Verify - GUI", o_create_state_machine_verify_gui),
    // Terminal loads.
    BUILT("o_create_state_machine_device_load", "Device load", o_create_state_machine_device_load),
    BUILT("o_create_state_machine_device_info", "Device information", o_create_state_machine_device_info),
    BUILT("o_create_state_machine_device_condition", "Getting device condition",
          o_create_state_machine_device_condition),
    BUILT("o_create_state_machine_device_upload", "Device upload", o_create_state_machine_device_upload),
    BUILT("o_create_state_machine_device_print", "Device print", o_create_state_machine_device_print),
    BUILT("o_create_state_machine_device_reboot", "Reboot device", o_create_state_machine_device_reboot),
    BUILT("o_create_state_machine_barcode_read", "Request barcode read", o_create_state_machine_barcode_read),
    BUILT("o_create_state_machine_cashdrawer_open", "Open a cash drawer",
          o_create_state_machine_cashdrawer_open),
    BUILT("o_create_state_machine_device_done", "Done with device", o_create_state_machine_device_done),
};
#undef BUILT

// Guards the creator of each row and the filled flag in find_locked. It is not recursive: the
// _locked helpers expect the caller to hold it and do not take it, and code that holds it must not
// call the comm_flow_* functions.
std::mutex mu;

// Needs mu held. It drops replacements too, since it copies built over creator in each row
// whatever was there.
void reset_locked() {
    for (Row &r : rows) {
        r.creator = r.built;
    }
}

// Needs mu held. The pointer returned stays valid for the life of the program, as rows never
// moves, but its creator may change as soon as mu is released.
Row *find_locked(const char *name) {
    static bool filled = false;
    // The fill runs once, before the first search. Setting a creator also goes through this
    // function, so the fill is over before a replacement is written and cannot wipe it later.
    if (!filled) {
        reset_locked();
        filled = true;
    }
    for (Row &r : rows) {
        // The null test comes first because strcmp may not be given a null pointer; a null name
        // thus matches no row. The comparison is exact, case included: "PING" does not find
        // "o_create_state_machine_ping", as the machine's title is not a key.
        if (name != nullptr && strcmp(r.name, name) == 0) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

// Gives the creator in force at this moment, or null for a name without a row. The pointer is
// copied out under mu, so the caller can use it after the lock is gone.
comm_flow_creator_t comm_flow_creator(const char *name) {
    std::lock_guard<std::mutex> lk(mu);
    Row *r = find_locked(name);
    return r != nullptr ? r->creator : nullptr;
}

// False means that no row has this name and nothing was changed. A replacement counts for later
// lookups only; a creator already handed out, or a machine already built, is not affected.
bool comm_flow_set_creator(const char *name, comm_flow_creator_t creator) {
    std::lock_guard<std::mutex> lk(mu);
    Row *r = find_locked(name);
    if (r == nullptr) {
        return false;
    }
    // A null creator means "back to the builder", so a row never ends up with a null creator by
    // this path: after a replacement, passing null makes the next lookup return built again.
    r->creator = creator != nullptr ? creator : r->built;
    return true;
}

void comm_flow_reset_creators() {
    std::lock_guard<std::mutex> lk(mu);
    // The result is not needed. The call gets the one-time fill marked as done, so that the next
    // lookup does not repeat it; the reset that follows writes the same values in either case.
    find_locked("");
    reset_locked();
}

Q_state_machine_t *comm_flow_create(const char *name) {
    // The lock is held only inside this call and is free again when c runs. A creator may
    // therefore take its time or call comm_flow_* functions itself without a deadlock. A
    // replacement made between the two steps takes effect with the next creation.
    comm_flow_creator_t c = comm_flow_creator(name);
    // An unknown name gives null here instead of a machine, so callers have to check the result
    // before they use it.
    return c != nullptr ? c() : nullptr;
}
