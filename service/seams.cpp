// Start-up's one fill of the service's seams (see seams.h).
#include "seams.h"

#include "comm/comm.h"
#include "comm/comm_dispatch.h"
#include "comm/comm_peer.h"
#include "comm/comm_quorvan.h"
#include "comm/comm_seam.h"
#include "core/db.h"
#include "core/devices.h"
#include "core/intake_seam.h"
#include "core/settings.h"
#include "core/shared.h"
#include "core/txn_seam.h"

#include <kestrix/kestrix.h>

#include <cstdio>

namespace {

/* The device server's peers are told apart as the request port's are: by
 * the account owning the socket on this machine, else by address.  One
 * holds what a terminal needs (its connection, and the next while the old
 * one is not seen gone yet), at most a quarter of the limit; the operator
 * is held to the limit in all only. */
uint64_t device_server_peer_share(Q_io_t *io, uint64_t max_conns, char *key, size_t keylen) {
    comm_peer_t peer = comm_peer_of(io);
    if (comm_peer_is_operator(peer) || max_conns == 0)
        return 0;
    std::snprintf(key, keylen, "%s", peer.key.c_str());
    constexpr uint64_t kTerminalPlaces = 2;
    const uint64_t quarter = comm_peer_share(max_conns);
    return quarter < kTerminalPlaces ? quarter : kTerminalPlaces;
}

} // namespace

void o_seams_install(void) {
    /* Modules that read settings by name (logging, crypto, the deny list)
     * read the loaded settings file. */
    o_setting_source_set(o_settings_source, nullptr);

    /* Intake and the transaction object, both ways: the core's view of intake
     * (o_init builds intake's request validator through it), intake's
     * transaction operations, and the transaction's state destruction and
     * running-count signal. */
    comm_dispatch_init();

    /* The database's upkeep timers; both do nothing while it is closed, and
     * the clean-up waits out a configuration change. */
    comm_env().db_cleanup = db_cleanup;
    comm_env().db_stall_check = db_stall_check;
    db_set_pending_check(comm_modifyconfig_running);

    /* The transaction object's device and operator-dialog entries, and the
     * payment class of a request's action. */
    o_devices_connect_seam();
    txn_seam().quorvan_action_type = [](o_txn_t *txn) {
        return static_cast<int>(o_quorvan_action_get_type(txn));
    };

    /* Dispatch answers the device-list actions from the device registry. */
    comm_dispatch_env().device_list = o_devices_list_for_action;

    /* The device server shares its connection limit among peers as the
     * request port does. */
    QD_ipserver_register_peer_share(device_server_peer_share);
}
