// "Modify configuration": applies a settings request to the settings file
// and re-initialises what reads the settings (payment-server connections,
// database, deny list, device-server listeners, logging) while the service
// keeps running.
//
// The change waits until it is the only running transaction left besides
// the requests intake holds for it, so nothing uses the database while it
// is closed and opened again.  While the change is under way intake holds
// new requests and the stored-transaction upload does not start; both end
// when the change ends, however it ends: a change whose caller went away
// while it waited is reset, and its clean-up lets the held requests go.
#include "flows/admin/flow_admin.h"

#include "comm/comm.h"
#include "comm/comm_dispatch.h"
#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/denylist.h"
#include "core/deviceserver.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/startup.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include <corlane/text.h>
#include <kestrix/kestrix.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

#define MODIFY_CONFIG_STATES(S)                                                                              \
    S(Attempt, 1)                                                                                            \
    S(Modify, 2)                                                                                             \
    S(UpdateIdOnSuccess, 3)                                                                                  \
    S(Complete, 4)                                                                                           \
    S(UpdateIdOnFailure, 5)                                                                                  \
    S(Failure, 6)
Q_SM_STATES(ModifyConfig, MODIFY_CONFIG_STATES)
#undef MODIFY_CONFIG_STATES

#define MODIFY_RELEASE_STATES(S) S(ReleaseHeld, 1)
Q_SM_STATES(ModifyRelease, MODIFY_RELEASE_STATES)
#undef MODIFY_RELEASE_STATES

using ordanel::flow::add;
using ordanel::flow::add_cleanup;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;

constexpr const char *kName = "Modify Configuration";
constexpr size_t kErrSize = 256;

void slog(uint32_t level, o_txn_t *txn, const char *fmt, const char *a) {
    o_logging_log(level, txn->tranid, O_LOGID_TRAN, fmt, a);
}

// Ends the change: the mark goes and the held requests start, in arrival
// order.  Only the transaction that set the mark clears it.
void release_mark(o_txn_t *txn) {
    if (!txn->modify_mark_held) {
        return;
    }
    txn->modify_mark_held = false;
    comm_zerocount_cancel(COMM_WAIT_MODIFY);
    comm_set_modifyconfig_running(false);
    Q_event_queue_task(txn->el, sm_resume_runner, nullptr);
}

int st_attempt(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *enabled = o_settings_get_value(O_ORDANEL_ENABLE_MODIFYCONFIG);
    if (!Q_str_isempty(enabled) && !Q_str_istrue(enabled)) {
        o_txn_set_result(txn, O_ERR_INTERNAL_ERROR, "Modify config operation is disabled");
        comm_dispatch_env().record_event(comm_txn_peer_addr(txn), O_BL_EVENT_FAILURE, txn->action);
        return Q_SM_ERROR;
    }
    if (!comm_try_begin_modifyconfig()) {
        o_txn_set_result(txn, O_ERR_PENDING_TRAN, "Modify config operation already pending");
        return Q_SM_ERROR;
    }
    txn->modify_mark_held = true;
    return Q_SM_NEXT;
}

// Stopped listeners close their sockets on their own loop threads, a
// moment later: the new ones are started after a pause, and again after a
// longer one while a port is still taken.
constexpr int kListenerTries = 6;
constexpr uint64_t kListenerPauseMs = 50;

// How far the change got (txn->modify_step).
enum Step { NotApplied = 0, Applying = 1, Restoring = 2 };

// Settings the request listeners read only when the service starts: a
// change to one is checked against what the next start would do with it.
constexpr o_setting_t kRequestListenerKeys[] = {
    O_ORDANEL_PORT,         O_ORDANEL_PROXY_PROTOCOL_PORT, O_ORDANEL_LOCALONLY,
    O_ORDANEL_SHAREDSECRET, O_ORDANEL_SSL_CADIR,           O_ORDANEL_SSL_CERT,
    O_ORDANEL_SSL_KEY,      O_ORDANEL_SSL_PROTOCOLS,       O_ORDANEL_SSL_CIPHERS};
constexpr o_setting_t kPaymentServerKeys[] = {O_PAYMENT_SERVER_SSL_AUTH_CERT, O_PAYMENT_SERVER_SSL_AUTH_KEY,
                                              O_PAYMENT_SERVER_SSL_CADIR, O_PAYMENT_SERVER_SSL_CERT_VALIDATE};

template <size_t N> bool changed_any(const o_setting_t (&ids)[N]) {
    for (o_setting_t id : ids) {
        if (o_settings_changed_by_save(id)) {
            return true;
        }
    }
    return false;
}

bool start_listeners(char *err, size_t errlen) {
    for (o_setting_t id : {O_DEVICE_SERVER_IPSERVER, O_DEVICE_SERVER_IPSERVER_STANDALONE,
                           O_DEVICE_SERVER_SSLSERVER, O_DEVICE_SERVER_SSLSERVER_STANDALONE}) {
        if (!o_deviceserver_start_int(id, err, errlen)) {
            return false;
        }
    }
    return true;
}

void stop_listeners(o_txn_t *txn) {
    QD_ipserver_stop_all();
    o_deviceserver_clear_standalone_ports();
    o_txn_queue_sm_runner_after(txn, kListenerPauseMs << txn->modify_listener_tries);
}

bool restart_logging(char *err, size_t errlen) {
    o_logging_startinfo_t info{};
    info.version = o_version();
    info.start_ts = o_start_ts();
    info.ini_path = o_ini_path();
    info.ini_directory = o_ini_directory();
    info.loop_type = o_loop_type();
    info.restart = true;
    o_logging_deinit();
    return o_logging_init(o_el(), &info, err, errlen);
}

// The request ports and their TLS as the next start would read them: they
// are not opened again while the service runs, so a change that leaves
// them unusable would only show when the service cannot start.
bool check_request_listeners(char *err, size_t errlen) {
    if (!changed_any(kRequestListenerKeys)) {
        return true;
    }
    std::vector<uint64_t> parsed;
    if (!o_parse_port_list(o_settings_get_value(O_ORDANEL_PORT), &parsed, err, errlen)) {
        return false;
    }
    std::vector<uint16_t> ports(parsed.begin(), parsed.end());
    return comm_listen_check(ports, err, errlen) != 0;
}

// Re-initialises what reads the settings up to the device-server
// listeners, which are stopped here and started again once their ports are
// free (finish_reinit).  The payment server's trust and client certificate
// are read again when the change touched them (reload_trust), so that they
// are checked, and in force, before the next sale needs them.  Applying a
// change it stops at the first step that fails, with the step and why in
// *failure (the database may then be closed); restoring the previous
// settings it goes through every step and keeps the first failure.
bool begin_reinit(o_txn_t *txn, bool restoring, bool reload_trust, std::string *failure) {
    char err[kErrSize] = {0};
    auto failed = [&](const char *what) {
        if (failure->empty()) {
            *failure = std::string(what) + ": " + err;
        }
        return !restoring;
    };
    slog(O_LOG_INFO, txn, "%s: Disconnecting from Payment Server", kName);
    comm_quorvan_disconnect();
    slog(O_LOG_INFO, txn, "%s: Reinitialization starting", kName);
    if (reload_trust && !comm_quorvan_reload_trust(err, sizeof err) && failed("Payment Server settings")) {
        return false;
    }
    if (!restoring && !check_request_listeners(err, sizeof err) && failed("Request listeners")) {
        return false;
    }
    db_deinit();
    if (!db_init(err, sizeof err) && failed("Database")) {
        return false;
    }
    o_bl_deinit();
    o_bl_init();
    txn->modify_step = restoring ? Restoring : Applying;
    txn->modify_listener_tries = 0;
    stop_listeners(txn);
    return true;
}

// The rest once the stopped listeners let go: 1 done, 0 failed (with the
// step and why in *failure; restoring, logging starts again even after the
// listeners failed), -1 waiting for a port to come free.
int finish_reinit(o_txn_t *txn, std::string *failure) {
    char err[kErrSize] = {0};
    if (!start_listeners(err, sizeof err)) {
        if (++txn->modify_listener_tries < kListenerTries && strstr(err, "bind") != nullptr) {
            stop_listeners(txn);
            return -1;
        }
        if (failure->empty()) {
            *failure = std::string("Device-server listeners: ") + err;
        }
        if (txn->modify_step != Restoring) {
            return 0;
        }
    }
    if (!restart_logging(err, sizeof err) && failure->empty()) {
        *failure = std::string("Logging: ") + err;
    }
    return failure->empty() ? 1 : 0;
}

// The answer once the previous settings are back.
int restored(o_txn_t *txn, uint64_t *next) {
    const std::string &again = txn->modify_restore_failure;
    // Logged here, where logging runs again whatever step failed.
    o_logging_log(O_LOG_ERROR, txn->tranid, O_LOGID_TRAN, "%s: %s; the previous settings were restored",
                  kName, txn->modify_failure.c_str());
    if (again.empty()) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "%s; the previous settings were restored",
                         txn->modify_failure.c_str());
        *next = ModifyConfig::UpdateIdOnFailure;
        return Q_SM_NEXT;
    }
    o_txn_set_result(txn, O_ERR_FAILURE2, "%s; the previous settings were restored, but with them too: %s",
                     txn->modify_failure.c_str(), again.c_str());
    *next = db_conn != nullptr ? ModifyConfig::UpdateIdOnFailure : ModifyConfig::Failure;
    return Q_SM_NEXT;
}

// A change that cannot take effect: the file gets its previous bytes back
// and the service re-initialises with the previous settings.
int restore(o_txn_t *txn, const std::string &failure, uint64_t *next) {
    txn->modify_failure = failure;
    bool trust_changed = changed_any(kPaymentServerKeys);
    char err[kErrSize] = {0};
    if (!o_settings_restore_saved(err, sizeof err)) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "%s; %s", failure.c_str(), err);
        *next = ModifyConfig::Failure;
        return Q_SM_NEXT;
    }
    begin_reinit(txn, true, trust_changed, &txn->modify_restore_failure);
    return Q_SM_WAIT;
}

int finish_modify(o_txn_t *txn, uint64_t *next) {
    bool restoring = txn->modify_step == Restoring;
    std::string failure;
    int r = finish_reinit(txn, restoring ? &txn->modify_restore_failure : &failure);
    if (r < 0) {
        return Q_SM_WAIT;
    }
    if (restoring) {
        return restored(txn, next);
    }
    if (r == 0) {
        return restore(txn, failure, next);
    }
    // A misspelt key changes nothing: the answer and the log name it, so the
    // caller does not take its change as made.
    char unread[512] = {0};
    if (o_settings_unread_keys(txn->request, unread, sizeof unread) > 0) {
        o_logging_log(O_LOG_WARN, txn->tranid, O_LOGID_TRAN, "%s: not a setting, ignored: %s", kName, unread);
        o_txn_set_result(txn, O_ERR_SUCCESS, "Configuration modified; not a setting, ignored: %s", unread);
    } else {
        o_txn_set_result(txn, O_ERR_SUCCESS, "Configuration modified");
    }
    *next = ModifyConfig::UpdateIdOnSuccess;
    return Q_SM_NEXT;
}

int st_modify(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (txn->modify_step != NotApplied) {
        return finish_modify(txn, next);
    }
    if (!comm_zerocount_wait(txn, COMM_WAIT_MODIFY)) {
        return Q_SM_WAIT;
    }
    char err[kErrSize] = {0};
    slog(O_LOG_INFO, txn, "%s: Running ...", kName);
    bool write_failed = false;
    if (!o_settings_save_dict(txn->request, &write_failed, err, sizeof err)) {
        o_txn_set_result(txn, write_failed ? O_ERR_INI_CANNOT_WRITE : O_ERR_FAILURE2, "%s", err);
        *next = ModifyConfig::UpdateIdOnFailure;
        return Q_SM_NEXT;
    }
    std::string failure;
    if (!begin_reinit(txn, false, changed_any(kPaymentServerKeys), &failure)) {
        return restore(txn, failure, next);
    }
    return Q_SM_WAIT;
}

Q_sql_error_t update_id(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    return comm_quorvan_update_id(sqltrans, txn, err, errlen);
}

bool pre_update_id(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = update_id;
    return true;
}

// A refresh that fails still ends the change (the mark must go): the
// flow then ends in error.
int post_update_id_ok(void *, int sub_status, uint64_t *next) {
    *next = sub_status == Q_SM_DONE ? ModifyConfig::Complete : ModifyConfig::Failure;
    return Q_SM_NEXT;
}

int post_update_id_failed(void *, int, uint64_t *next) {
    *next = ModifyConfig::Failure;
    return Q_SM_NEXT;
}

int st_complete(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    {
        std::unique_lock<std::shared_mutex> lk(global_binrange_lock);
        QC_binranges_destroy(global_binrange);
        global_binrange = nullptr;
    }
    release_mark(txn);
    slog(O_LOG_INFO, txn, "%s: Complete", kName);
    return Q_SM_DONE;
}

int st_failure(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    release_mark(txn);
    slog(O_LOG_WARN, txn, "%s: Failure", kName);
    return Q_SM_ERROR;
}

// Runs when the machine ends in error or is reset (the caller went away
// while the change waited).
int cleanup_release(void *data, int, uint64_t *) {
    release_mark(X(data));
    return Q_SM_DONE;
}

} // namespace

Q_state_machine_t *o_create_state_machine_modify_config(void) {
    Q_state_machine_t *sm = machine("Modify configuration", ModifyConfig::name, Q_SM_FLAG_FLOW);
    Q_state_machine_t *cm = machine("Modify configuration - release", ModifyRelease::name, Q_SM_FLAG_FLOW);
    add_cleanup(cm, ModifyRelease::ReleaseHeld, "Releasing held requests", cleanup_release);
    add(sm, ModifyConfig::Attempt, "Attempting configuration modification", st_attempt);
    add(sm, ModifyConfig::Modify, "Modifying configuration", st_modify, cm);
    Q_state_machine_destroy(cm);
    add_sub(sm, ModifyConfig::UpdateIdOnSuccess, "Modifying configuration", o_create_state_machine_db_query(),
            pre_update_id, post_update_id_ok);
    add(sm, ModifyConfig::Complete, "Updating Payment Server id", st_complete);
    add_sub(sm, ModifyConfig::UpdateIdOnFailure, "Updating Payment Server id",
            o_create_state_machine_db_query(), pre_update_id, post_update_id_failed);
    add(sm, ModifyConfig::Failure, "Modifying configuration", st_failure);
    return sm;
}
