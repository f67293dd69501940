// The load decision and the loads of a terminal.
//
// "Check device loaded state" decides what a terminal owes (loads_needed:
// 1 full EMV, 2 EMV update, 4 MAC keys, 8 E2E keys).  Its core is the load
// id: the terminal's LOAs go to the payment server, which answers the load
// id of this user's EMV configuration for them; the database remembers per
// terminal the load id last loaded (or the terminal reports it itself) and
// per user and LOA hash the current one.  "Check device LOAs and load id"
// refreshes the LOAs and the load id every two to three hours per terminal.
//
// "Device load" does the loads: the EMV load through the device layer, the
// Interac MAC and E2E keys asked of the payment server, a reboot when the
// terminal asks for one, and for deviceload the answer.  A device failure
// during a load runs "Forget load", so the next transaction starts from
// nothing.  MAC keys become the terminal's only once it confirmed them.
#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/prompt/flow_prompt.h"

#include "comm/comm_quorvan.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/devices.h"
#include "core/keystore.h"
#include "core/shared.h"
#include "core/sql_util.h"
#include "core/stored_trans.h"
#include "gui/gui_bridge.h"

#include <corlane/clock.h>
#include <corlane/text.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <strings.h>

namespace {

// Each list pairs a state's name with its number, and handlers name their jump targets through the
// generated scope, as in LoasLoadId::RecordLoadOnline. compare_loadid answers the bare numbers 18
// and 20 instead, so renumbering the "LoadNeeded" list means changing that function too.
#define LOAS_LOAD_ID_STATES(S)                                                                               \
    S(CheckPullTime, 1)                                                                                      \
    S(CheckEmvNeeded, 2)                                                                                     \
    S(AskLoas, 3)                                                                                            \
    S(AwaitLoas, 4)                                                                                          \
    S(ReadLoas, 5)                                                                                           \
    S(BuildLoadIdRequest, 6)                                                                                 \
    S(SendLoadIdRequest, 7)                                                                                  \
    S(ReadLoadId, 8)                                                                                         \
    S(RecordLoadOnline, 9)                                                                                   \
    S(RecordLoadOffline, 10)
Q_SM_STATES(LoasLoadId, LOAS_LOAD_ID_STATES)
#undef LOAS_LOAD_ID_STATES

#define LOAD_NEEDED_STATES(S)                                                                                \
    S(Start, 1)                                                                                              \
    S(GetLoasAndLoadId, 2)                                                                                   \
    S(CheckForceLoad, 3)                                                                                     \
    S(AskReboot, 4)                                                                                          \
    S(AwaitReboot, 5)                                                                                        \
    S(ReadReboot, 6)                                                                                         \
    S(CheckCapabilities, 7)                                                                                  \
    S(CheckMacKeys, 9)                                                                                       \
    S(CheckE2e, 10)                                                                                          \
    S(CheckEmvNeeded, 11)                                                                                    \
    S(PullEmvConfig, 12)                                                                                     \
    S(WhereEmvConfig, 13)                                                                                    \
    S(CompareEmvConfigDb, 14)                                                                                \
    S(AskEmvConfig, 15)                                                                                      \
    S(AwaitEmvConfig, 16)                                                                                    \
    S(ReadEmvConfig, 17)                                                                                     \
    S(CheckLoadIdNeeded, 18)                                                                                 \
    S(RefreshLoasAndLoadId, 19)                                                                              \
    S(Finish, 20)
Q_SM_STATES(LoadNeeded, LOAD_NEEDED_STATES)
#undef LOAD_NEEDED_STATES

#define FORGET_LOAD_STATES(S) S(Forget, 1)
Q_SM_STATES(ForgetLoad, FORGET_LOAD_STATES)
#undef FORGET_LOAD_STATES

#define DEVICE_LOAD_STATES(S)                                                                                \
    S(AwaitRemoval, 1)                                                                                       \
    S(Start, 2)                                                                                              \
    S(LoadEmv, 3)                                                                                            \
    S(AwaitEmv, 4)                                                                                           \
    S(ReadEmv, 5)                                                                                            \
    S(RecordEmv, 6)                                                                                          \
    S(CheckMac, 7)                                                                                           \
    S(RequestMacKeys, 8)                                                                                     \
    S(LoadMacKeys, 9)                                                                                        \
    S(AwaitMacKeys, 10)                                                                                      \
    S(ReadMacKeys, 11)                                                                                       \
    S(CheckE2e, 12)                                                                                          \
    S(RequestE2eKeys, 13)                                                                                    \
    S(LoadE2eKeys, 14)                                                                                       \
    S(AwaitE2eKeys, 15)                                                                                      \
    S(ReadE2eKeys, 16)                                                                                       \
    S(AskReboot, 17)                                                                                         \
    S(AwaitRebootAnswer, 18)                                                                                 \
    S(ReadRebootAnswer, 19)                                                                                  \
    S(Reboot, 20)                                                                                            \
    S(AwaitReboot, 21)                                                                                       \
    S(ReadReboot, 22)                                                                                        \
    S(Finish, 23)                                                                                            \
    S(RecordConfig, 24)                                                                                      \
    S(ForgetLoad, 25)
Q_SM_STATES(DeviceLoad, DEVICE_LOAD_STATES)
#undef DEVICE_LOAD_STATES

} // namespace

using namespace ordanel::flow;
using ordanel::flow::device::DevResult;
using ordanel::flow::device::req;
using ordanel::flow::device::wait_device;
using ordanel::sql::seterr;
using ordanel::sql::stmt;

namespace {

// The keys of a load-id answer kept as the load configuration, in order.
const char *const load_config_keys[] = {"addltermcaps", "addltermcaps_loa", "altered_termload", "mon_id",
                                        "loa_id",       "pinbypass",        "pinbypass_loa",    "termcaps",
                                        "termcaps_loa", "termtype"};

// 0 none, 1 "yes" (or another true word), 2 "full"; deviceload only.
int forceload(o_txn_t *txn) {
    if (!deviceload(txn)) {
        return 0;
    }
    const char *v = req(txn, "o_forceload");
    // "full" is tested before the true words because it asks for more: cl_force turns 2 into a
    // full EMV load on top of everything that 1 asks for.
    if (v != nullptr && Q_str_caseeq(v, "full")) {
        return 2;
    }
    return Q_str_istrue(v) ? 1 : 0;
}

// Without merchant data no feature bit is set, so every feature test in the load checks reads as
// switched off instead of dereferencing null.
uint32_t features(const o_txn_t *txn) {
    return txn->merchinfo != nullptr ? txn->merchinfo->features : 0;
}

bool merchant_e2e(const o_txn_t *txn) {
    return txn->merchinfo != nullptr && txn->merchinfo->e2e;
}

// A missing key reads as "", so callers can compare or parse the answer without a null check. The
// pointer belongs to the output dictionary; cl_compare_db and cl_device_result copy it into a
// string before they use it.
const char *outv(o_txn_t *txn, const char *key) {
    return Q_hash_dict_get_def(out(txn), key, "");
}

// The device pointer as a number, used only to tag log lines so that the entries of one open
// terminal can be matched.
unsigned long long handle_id(const o_txn_t *txn) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(txn->device));
}

// Names the state to run instead of the one that follows. Handlers return its result directly, so
// the jump and the status that carries it cannot drift apart.
int next_to(uint64_t *next, uint64_t id) {
    *next = id;
    return Q_SM_NEXT;
}

// The text goes through "%s", so a percent sign in it is printed and not taken as a format.
int fail(o_txn_t *txn, int code, const std::string &text) {
    o_txn_set_result(txn, code, "%s", text.c_str());
    return Q_SM_ERROR;
}

// The bind calls take no position, so placeholders are filled in call order. Each statement here
// has "sid" as its last or only placeholder, which is why this must come after the other binds.
void bind_sid(Q_sql_stmt_t *s, const o_txn_t *txn) {
    Q_sql_stmt_bind_text(s, txn->device_sid.c_str());
}

// Runs on the connection pool, outside any transaction, and folds the outcome into true for no
// error. It suits the callbacks that have only the transaction record and no sqltrans to work in.
bool exec_plain(Q_sql_stmt_t *s) {
    return !Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, s));
}

/* ---- "Check device loaded state" ---- */

int cl_start(void *data, uint64_t *) {
    // The bits are collected afresh on each check. loadid_rechecked is left alone here, as it has
    // to outlive the states that loop back through the load id comparison.
    X(data)->loads_needed = 0;
    return Q_SM_NEXT;
}

// A forced load skips the remaining checks, since the answer is already known. "full" gives 1 | 14
// = 15, which is every load; "yes" gives 14, which is EMV update, MAC and E2E keys without the
// full EMV load.
int cl_force(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    int force = forceload(txn);
    if (force == 2) {
        txn->loads_needed |= 1;
    }
    if (force != 0) {
        txn->loads_needed |= 14;
        return next_to(next, LoadNeeded::Finish);
    }
    return Q_SM_NEXT;
}

// A terminal that cannot even be asked is treated like one that needs a reboot: 14 (2 + 4 + 8) is
// owed and the other checks are skipped. Bits that do not apply to this merchant or terminal do no
// harm for EMV and E2E, because dl_emv and dl_e2e test both again.
int cl_reboot_ask(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (QD_dev_needs_reboot(txn->device, o_devices_event_done, txn) != QD_RESULT_SUCCESS) {
        txn->loads_needed = 14;
        return next_to(next, LoadNeeded::Finish);
    }
    return Q_SM_NEXT;
}

int cl_reboot_result(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    // Only a clear "yes" counts here. An answer that came back as a failure is passed over and the
    // ordinary checks go on, unlike a question that could not be started in cl_reboot_ask.
    if (r.code == QD_RESULT_SUCCESS && Q_str_istrue(r.get("needs_reboot"))) {
        o_logging_log(O_LOG_WARN, txn->tranid, O_LOGID_TRAN,
                      "[DEV 0x%llX] DEVICE '%s' Load check ... Device says it needs reboot!", handle_id(txn),
                      txn->device_id.c_str());
        txn->loads_needed = 14;
        return next_to(next, LoadNeeded::Finish);
    }
    return Q_SM_NEXT;
}

// Decides whether any kind of load can matter at all. This is a coarse test: a terminal with only
// MAC support under a merchant with only E2E passes it, and the later states, which pair each
// capability with its own feature, then add nothing for it.
int cl_capabilities(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if ((txn->loads_needed & 1) != 0) {
        return next_to(next, LoadNeeded::CheckMacKeys);
    }
    bool loadable = (txn->device_caps & (QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MAC | QD_CAP_E2E)) != 0;
    // Contactless support is enough by itself, whatever the merchant's features are, and it also
    // satisfies the loadable test above. The other kinds need something switched on for the
    // merchant.
    bool wanted = (txn->device_caps & QD_CAP_TAP) != 0 ||
                  (features(txn) & (O_MERCH_FEATURE_EMV | O_MERCH_FEATURE_INTERAC_MAC)) != 0 ||
                  merchant_e2e(txn);
    if (loadable && wanted) {
        return next_to(next, LoadNeeded::CheckMacKeys);
    }
    txn->device_reused = false;
    return next_to(next, LoadNeeded::Finish);
}

// MAC keys are owed only when terminal and merchant both use them. A deviceload asks for them
// unconditionally; any other transaction asks only when the key store says the keys held for this
// sid need an update.
int cl_mac(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if ((txn->device_caps & QD_CAP_MAC) != 0 && (features(txn) & O_MERCH_FEATURE_INTERAC_MAC) != 0 &&
        (deviceload(txn) || ms_keystore_need_update(txn->device_sid.c_str()))) {
        txn->loads_needed |= 4;
    }
    return Q_SM_NEXT;
}

// Returning false skips the database query and carries on with the status set here. That happens
// both when E2E does not apply and when a deviceload makes the keys due without looking at the
// stored time.
bool cl_pre_e2e(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    if ((txn->device_caps & QD_CAP_E2E) == 0 || !merchant_e2e(txn)) {
        *status = Q_SM_NEXT;
        return false;
    }
    if (deviceload(txn)) {
        txn->loads_needed |= 8;
        *status = Q_SM_NEXT;
        return false;
    }
    txn->db_check_cb = check_e2e_ts;
    return true;
}

int cl_post_e2e(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status != Q_SM_DONE) {
        return sub_status;
    }
    // check_e2e_ts leaves its verdict under "load". A query machine that did not finish is handed
    // on above, so a missing verdict is not mistaken for "not due" after a failure.
    if (Q_str_istrue(outv(txn, "load"))) {
        txn->loads_needed |= 8;
    }
    return Q_SM_NEXT;
}

// Also the state that cl_post_refresh returns to, so it must not depend on anything that only the
// first pass sets. Contactless support needs no EMV feature, which matches the test in dl_emv.
int cl_emv_needed(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    bool emv = (txn->device_caps & QD_CAP_EMV) != 0 && (features(txn) & O_MERCH_FEATURE_EMV) != 0;
    if (emv || (txn->device_caps & QD_CAP_TAP) != 0) {
        return Q_SM_NEXT;
    }
    return next_to(next, LoadNeeded::Finish);
}

// Reads the stored load ids into the output dictionary. The comparing states after it take
// "loadid" and "loaded_loadid", or "dev_loadid", and also "last_userid" from there, so this pull
// has to run before each comparison, including the one after a refresh.
bool cl_pre_pull(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = loadid_info_pull;
    return true;
}

// A terminal that can report its load id is asked directly; for others the database record stands
// in. dl_pre_record makes the same split and writes no record for the first kind, so both tests
// must use the same capability.
int cl_where(void *data, uint64_t *next) {
    return next_to(next, (X(data)->device_caps & QD_CAP_LOADID) != 0 ? LoadNeeded::AskEmvConfig
                                                                     : LoadNeeded::CompareEmvConfigDb);
}

// Compares the load id the user's configuration expects with the one the
// terminal holds; answers the next state.  A terminal last loaded by
// another user, or by nobody on record, is first given to this user and
// refreshed (18).  When that round still finds another user (the record did
// not take), the mismatch is taken as an update rather than another round:
// the check would otherwise ask the server again and again, never ending.
uint64_t compare_loadid(o_txn_t *txn, const char *expected, const char *held) {
    // Null counts as empty, so two absent ids are equal and nothing is owed, while a known id
    // against an absent one is a mismatch.
    expected = expected != nullptr ? expected : "";
    held = held != nullptr ? held : "";
    if (strcasecmp(expected, held) == 0) {
        return 20;
    }
    long long last = strtoll(outv(txn, "last_userid"), nullptr, 10);
    // An empty "last_userid" parses as 0, which reads as another user for any non-zero userid. For
    // example, with userid 9 and a record of 7 the first pass answers 18; if the second pass still
    // finds 7, loadid_rechecked is set and the code falls through to bit 2. A record of 9 goes to
    // bit 2 at once.
    if (last != txn->userid && !txn->loadid_rechecked) {
        return 18;
    }
    o_logging_log(O_LOG_CONN, txn->tranid, O_LOGID_TRAN,
                  "[DEV 0x%llX] DEVICE '%s' Load ID changed: last loaded on device '%s', user's '%s'",
                  handle_id(txn), txn->device_id.c_str(), held, expected);
    txn->loads_needed |= 2;
    return 20;
}

int cl_compare_db(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    std::string expected = outv(txn, "loadid");
    std::string held = outv(txn, "loaded_loadid");
    return next_to(next, compare_loadid(txn, expected.c_str(), held.c_str()));
}

// The request only starts here; the next state waits for the event and cl_device_result reads the
// answer. If it cannot start, what the terminal holds is unknown, so an EMV update is added to the
// key bits already found.
int cl_device_ask(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (QD_dev_get_loadidentifier(txn->device, o_devices_event_done, txn) != QD_RESULT_SUCCESS) {
        txn->loads_needed |= 2;
        return next_to(next, LoadNeeded::Finish);
    }
    return Q_SM_NEXT;
}

int cl_device_result(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        txn->loads_needed |= 2;
        return next_to(next, LoadNeeded::Finish);
    }
    // The expected side is "dev_loadid" here, not the "loadid" that cl_compare_db uses. A terminal
    // that answers without a load id gives null, which compare_loadid treats as empty.
    std::string expected = outv(txn, "dev_loadid");
    return next_to(next, compare_loadid(txn, expected.c_str(), r.get("loadid")));
}

// The flag is set before the update runs because set_need_loadid reports true even when its
// statement fails. The flag, not the database row, is what limits the check to one extra round.
bool cl_pre_need_loadid(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    txn->loadid_rechecked = true;
    txn->db_check_cb = set_need_loadid;
    return true;
}

// Goes back to the EMV check and not straight to the comparison, so that the pull state runs again
// and the comparison sees the ids and the user as the refresh left them.
int cl_post_refresh(void *, int sub_status, uint64_t *next) {
    if (sub_status != Q_SM_DONE) {
        return sub_status;
    }
    return next_to(next, LoadNeeded::CheckEmvNeeded);
}

int cl_finish(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // 3 covers both EMV bits. With 12, keys only, device_reused keeps its value; with 14 it is
    // cleared because the EMV configuration will change.
    if ((txn->loads_needed & 3) != 0) {
        txn->device_reused = false;
    }
    o_logging_log(O_LOG_CONN, txn->tranid, O_LOGID_TRAN, "[DEV 0x%llX] DEVICE '%s' Loads needed: %u",
                  handle_id(txn), txn->device_id.c_str(), txn->loads_needed);
    return Q_SM_DONE;
}

/* ---- "Check device LOAs and load id" ---- */

bool ll_pre_expire(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    // A deviceload does not look at the pull time: it goes on to fetch LOAs and load id even if
    // they were refreshed a moment ago.
    if (deviceload(txn)) {
        *status = Q_SM_NEXT;
        return false;
    }
    txn->db_trans_cb = check_expire;
    return true;
}

// Has two good endings. Expired data moves on to the refresh states, while data that is still
// current hands back Q_SM_DONE, which ends this machine without asking the terminal or the server.
int ll_post_expire(void *data, int sub_status, uint64_t *) {
    if (sub_status == Q_SM_DONE && Q_str_istrue(outv(X(data), "expired"))) {
        return Q_SM_NEXT;
    }
    return sub_status;
}

int ll_emv(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    const o_merchinfo *mi = txn->merchinfo;
    bool types = mi != nullptr && (mi->emv_contact_types != 0 || mi->emv_cless_types != 0);
    // Both sides must have EMV: the merchant at least one contact or contactless type, and the
    // terminal the EMV capability. Otherwise the terminal is not asked for LOAs and no load id
    // request is sent.
    if (types && (txn->device_caps & QD_CAP_EMV) != 0) {
        return Q_SM_NEXT;
    }
    // Nothing of EMV to load: the fixed load id, with no LOAs.
    Q_hash_dict_insert(params(txn), "id", O_DEVICES_LOAD_ID);
    Q_hash_dict_insert(params(txn), "loa", "");
    return next_to(next, LoasLoadId::RecordLoadOnline);
}

// Starts the request with o_devices_event_done as the completion callback. wait_device runs in the
// next state, and ll_loas_result then picks up what came back, so these three states have to stay
// adjacent and in this order.
int ll_loas_ask(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    QD_result_t rc = QD_dev_loas(txn->device, o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Get LOAs: %s", QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int ll_loas_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failure - Get LOAs: Not returned from the device, (%s) %s",
                         r.name(), r.error().c_str());
        return Q_SM_ERROR;
    }
    // A successful answer without LOAs is kept as an empty string. The value goes into params
    // because the request to the server and both recording callbacks read it from there.
    const char *loa = r.get("loa");
    Q_hash_dict_insert(params(txn), "loas", loa != nullptr ? loa : "");
    return Q_SM_NEXT;
}

int ll_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    req_set(txn, "action", "termload");
    req_set(txn, "termload", "loadid");
    req_set(txn, "loa", Q_hash_dict_get_def(params(txn), "loas", ""));
    return Q_SM_NEXT;
}

int ll_post_send(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // This is tested before sub_status: a connection failure that is allowed must reach the
    // offline recording, whereas testing sub_status first would end the machine with the failure.
    if (o_quorvan_allow_connfail(txn)) {
        return next_to(next, LoasLoadId::RecordLoadOffline);
    }
    return sub_status != Q_SM_DONE ? sub_status : Q_SM_NEXT;
}

// Takes the answer only if the server reports success and there is a response. The error text is
// the server's own "verbiage" when it sent one, with a fixed text as the fallback.
int ll_answer(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->quorvan_status != O_QUORVAN_STATUS_SUCCESS || txn->quorvan_response == nullptr) {
        const char *verbiage = resp(txn, "verbiage");
        o_txn_set_result(txn, o_quorvan_get_quorvan_error_type(txn), "%s",
                         !Q_str_isempty(verbiage) ? verbiage : "failed to get loadid");
        return Q_SM_ERROR;
    }
    // The whole response is merged into params, which is how update_data finds "id" and the load
    // configuration keys without reading the response itself.
    Q_hash_dict_copy_into(params(txn), txn->quorvan_response);
    // For a deviceload the same fields also go into the caller's answer. dl_finish later looks for
    // "id" there to decide whether the configuration must be read from the database.
    if (deviceload(txn)) {
        if (txn->result == nullptr) {
            txn->result = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
        }
        Q_hash_dict_copy_into(txn->result, txn->quorvan_response);
    }
    return Q_SM_NEXT;
}

bool ll_pre_update(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = update_data;
    return true;
}

// Returns Q_SM_DONE as it is, not Q_SM_NEXT, so that the machine ends here. Moving on would run
// the offline recording, the next state, which would set the new pull time back to 0.
int ll_post_update(void *, int sub_status, uint64_t *) {
    return sub_status;
}

bool ll_pre_offline(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = update_data_offline;
    return true;
}

/* ---- "Device load" ---- */

int dl_start(void *data, uint64_t *next) {
    // With no terminal to load, or in a GUI-only transaction, the whole flow ends at once, and not
    // even a deviceload answer is set.
    o_txn_t *txn = X(data);
    if ((txn->flags & O_FLAG_GUIONLY) != 0 || txn->device == nullptr) {
        return Q_SM_DONE;
    }
    // Cancelling is switched off while the terminal is being loaded; dl_finish switches it on
    // again under the same gui_claimed test.
    if (txn->gui_claimed) {
        o_gui_set_can_cancel(false);
    }
    // Owing nothing still leads through Finish and not straight to the end, because a deviceload
    // has to get its answer there.
    return txn->loads_needed == 0 ? next_to(next, DeviceLoad::Finish) : Q_SM_NEXT;
}

// A full load (bit 1) always runs; an update (bit 2) runs only if EMV is in use on both sides or
// the terminal is contactless. With 14 on a contactless terminal the update runs; with 12 the flow
// jumps to CheckMac and passes over the state that records the load id.
int dl_emv(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    uint32_t n = txn->loads_needed;
    bool emv = (features(txn) & O_MERCH_FEATURE_EMV) != 0 && (txn->device_caps & QD_CAP_EMV) != 0;
    bool wanted = (n & 1) != 0 || ((n & 2) != 0 && (emv || (txn->device_caps & QD_CAP_TAP) != 0));
    if (!wanted) {
        return next_to(next, DeviceLoad::CheckMac);
    }
    // The second argument asks for a full load and is false for an update. A load that could not
    // be started ends the flow here and does not go through ForgetLoad, unlike one that fails in
    // dl_result.
    QD_result_t rc = QD_dev_load(txn->device, (n & 1) != 0, o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_NOT_LOADED, "device load: failed to load, %s",
                         QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    // Marked as soon as the terminal accepts the request, before the outcome is known, and the
    // same bit 2 stands for a full load and for an update.
    txn->loads_done |= 2;
    return Q_SM_NEXT;
}

// States 5, 11, 16 and 22.
int dl_result(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
        // Only dl_mac_load fills the pending keys, so after an EMV load, an E2E load or a reboot
        // both are empty and the key store is left alone. Both must be present before they are
        // stored.
        if (!txn->pending_tpk.empty() && !txn->pending_tak.empty()) {
            ms_keystore_set(txn->device_sid.c_str(), txn->pending_tpk.value.c_str(),
                            txn->pending_tak.value.c_str());
        }
        // Cleared once stored, so that the E2E and reboot results, which come through this same
        // handler later, do not store them a second time.
        txn->pending_tpk.clear();
        txn->pending_tak.clear();
        return Q_SM_NEXT;
    case QD_RESULT_CANCEL:
        o_txn_set_result(txn, O_ERR_CANCELED, "Canceled");
        break;
    case QD_RESULT_TIMEOUT:
        o_txn_set_result(txn, O_ERR_TIMEOUT, "Timeout while loading device");
        break;
    default:
        o_txn_set_result(txn, O_ERR_DEVICE_NOT_LOADED, "Failure Device - Device Load: (%s) %s", r.name(),
                         r.error().c_str());
        break;
    }
    // Keys the terminal did not take are not its keys.
    txn->pending_tpk.clear();
    txn->pending_tak.clear();
    // The result set above stays as the caller's answer: the ForgetLoad state only wipes what was
    // remembered, and post_error then ends the flow as an error.
    return next_to(next, DeviceLoad::ForgetLoad);
}

bool dl_pre_record(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    // A terminal that reports its own load id needs no record in the database, since cl_where asks
    // such a terminal directly at the next check.
    if ((txn->device_caps & QD_CAP_LOADID) != 0) {
        *status = Q_SM_NEXT;
        return false;
    }
    txn->db_trans_cb = emv_record_loadid;
    return true;
}

// The mask 5 is 1 | 4, so a full load fetches MAC keys even if bit 4 was not set. An EMV update
// alone, 2, goes on to the E2E check.
int dl_mac(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if ((features(txn) & O_MERCH_FEATURE_INTERAC_MAC) == 0 || (txn->loads_needed & 5) == 0) {
        return next_to(next, DeviceLoad::CheckE2e);
    }
    req_set(txn, "action", "termload");
    req_set(txn, "termload", "interackeys");
    return Q_SM_NEXT;
}

int dl_post_mac_keys(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // An allowed connection failure skips only the MAC keys. The key store is not touched, so the
    // keys from an earlier load stay, and the flow carries on with E2E.
    if (o_quorvan_allow_connfail(txn)) {
        return next_to(next, DeviceLoad::CheckE2e);
    }
    if (sub_status != Q_SM_DONE) {
        return sub_status;
    }
    // An answer with neither key is a failed load even though the exchange itself succeeded. The
    // stored keys are dropped first, so none remain on record for this terminal.
    if (Q_str_isempty(resp(txn, "tpk")) && Q_str_isempty(resp(txn, "tak"))) {
        ms_keystore_remove(txn->device_sid.c_str());
        return fail(txn, O_ERR_DEVICE_NOT_LOADED, "device load: failed to retrieve master session keys");
    }
    return Q_SM_NEXT;
}

// Sends both keys to the terminal but does not store them yet. If the terminal refuses the
// request, the old keys are removed from the store as well.
int dl_mac_load(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *tpk = resp(txn, "tpk");
    const char *tak = resp(txn, "tak");
    if (QD_dev_load_ms_keys(txn->device, tpk, tak, nullptr, o_devices_event_done, txn) != QD_RESULT_SUCCESS) {
        ms_keystore_remove(txn->device_sid.c_str());
        return fail(txn, O_ERR_DEVICE_ERROR, "Loading MAC keys failed");
    }
    // Held only until the terminal answers: dl_result moves them to the key store on success and
    // discards them on any other outcome. Storing them here would record keys that the terminal
    // may still reject.
    txn->pending_tpk.set(tpk);
    txn->pending_tak.set(tak);
    txn->loads_done |= 4;
    return Q_SM_NEXT;
}

// The mask 9 is 1 | 8, so a full EMV load brings the E2E keys with it. Merchant and terminal are
// tested again because 14 or 15 may have been set without looking at either.
int dl_e2e(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (!merchant_e2e(txn) || (txn->device_caps & QD_CAP_E2E) == 0 || (txn->loads_needed & 9) == 0) {
        return next_to(next, DeviceLoad::AskReboot);
    }
    req_set(txn, "action", "termload");
    req_set(txn, "termload", "e2ekeys");
    return Q_SM_NEXT;
}

// As with the MAC keys, an allowed connection failure leaves this load out and goes on, here to
// the reboot question.
int dl_post_e2e_keys(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (o_quorvan_allow_connfail(txn)) {
        return next_to(next, DeviceLoad::AskReboot);
    }
    return sub_status != Q_SM_DONE ? sub_status : Q_SM_NEXT;
}

int dl_e2e_load(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *block = resp(txn, "keyblock");
    // The key block must be there before the terminal is involved. The call below also passes on
    // whether this was a full load, from the same bit 1 that dl_emv uses.
    if (Q_str_isempty(block)) {
        return fail(txn, O_ERR_DEVICE_NOT_LOADED, "device load: failed to retrieve e2e keys");
    }
    QD_result_t rc =
        QD_dev_load_e2e_keys(txn->device, block, (txn->loads_needed & 1) != 0, o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_NOT_LOADED, "device load: failed to load e2e keys, %s",
                         QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    txn->loads_done |= 8;
    return Q_SM_NEXT;
}

// If the question cannot even be put, the terminal is rebooted to be sure. An answer that arrives
// but reports a failure is treated the other way in dl_reboot_result, which goes to Finish without
// a reboot.
int dl_reboot_ask(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (QD_dev_needs_reboot(txn->device, o_devices_event_done, txn) != QD_RESULT_SUCCESS) {
        return next_to(next, DeviceLoad::Reboot);
    }
    return Q_SM_NEXT;
}

int dl_reboot_result(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == QD_RESULT_SUCCESS && Q_str_istrue(r.get("needs_reboot"))) {
        return Q_SM_NEXT;
    }
    return next_to(next, DeviceLoad::Finish);
}

// The reboot is awaited like a load, and its result goes through dl_result, so a reboot that fails
// or times out also makes the flow forget the load.
int dl_reboot(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    QD_result_t rc = QD_dev_reboot(txn->device, o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_NOT_LOADED, "device load: failed to reboot device, %s",
                         QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Reached after a load and also when nothing was owed. Clearing loads_needed keeps a later run in
// the same transaction from loading again, and for anything but a deviceload that is all that
// remains to be done.
int dl_finish(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->gui_claimed) {
        o_gui_set_can_cancel(true);
    }
    txn->loads_needed = 0;
    if (!deviceload(txn)) {
        return Q_SM_DONE;
    }
    o_txn_set_result(txn, O_ERR_SUCCESS, "Device loaded successfully");
    // money-word: a device load's own answer, no payment
    Q_hash_dict_insert(txn->result, "code", "AUTH");
    // "id" is present when ll_answer copied a server response into the result during this
    // transaction. Without it, for instance after an offline check, the next state fills in the
    // stored configuration.
    return Q_hash_dict_has(txn->result, "id") ? Q_SM_DONE : Q_SM_NEXT;
}

bool dl_pre_config(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = read_load_config;
    return true;
}

// Adds the stored configuration to the answer if it could be read. The flow ends as done in either
// case, which also keeps it from running on into ForgetLoad, the state after this one; a failed
// read has already set its own result in read_load_config.
int dl_post_config(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status == Q_SM_DONE && txn->db_out != nullptr) {
        Q_hash_dict_copy_into(txn->result, txn->db_out);
    }
    return Q_SM_DONE;
}

// Forgetting a load finishes normally, so its status would let the load flow appear to have
// succeeded. This replaces it, and the caller sees the failure that led here.
int post_error(void *, int, uint64_t *) {
    return Q_SM_ERROR;
}

/* ---- "Forget load" ---- */

bool fl_pre(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    // The keys are removed before the database is asked, so they are gone even if the update that
    // follows fails.
    ms_keystore_remove(txn->device_sid.c_str());
    txn->db_check_cb = forget_load;
    return true;
}

// Clearing up is done on a best effort basis: whatever the query came to, the machine reports that
// it is finished.
int fl_post(void *, int, uint64_t *) {
    return Q_SM_DONE;
}

} // namespace

/* ---- database callbacks ---- */

Q_sql_error_t check_expire(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    // Starts from "true" so that each way out of this function that does not prove the data
    // current leaves it marked as due.
    Q_hash_dict_insert(out(txn), "expired", "true");
    int64_t due = 0;
    bool has_due = false;
    {
        // The braces end this statement's lifetime before loadid_info_pull runs on the same
        // transaction. has_due stays false when there is no row or no time can be read, and the
        // data then counts as expired.
        auto s = stmt("SELECT \"next_loadid_ts\" FROM \"terminal\" WHERE \"sid\" = ?");
        bind_sid(s.get(), txn);
        Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, s.get());
        if (Q_sql_error_is_error(rc)) {
            return sql_failed(err, errlen, rc, "Failed to check terminal loa expiration");
        }
        has_due = Q_sql_stmt_fetch(s.get()) && Q_sql_stmt_result_get_int64(s.get(), 0, &due);
    }
    Q_sql_error_t rc = loadid_info_pull(sqltrans, txn, err, errlen);
    if (Q_sql_error_is_error(rc) || Q_str_isempty(Q_hash_dict_get(out(txn), "loadid"))) {
        // Nothing known for these LOAs yet: refresh whatever the time says.
        if (err != nullptr && errlen > 0) {
            // Whatever text the pull may have left is wiped, since not finding a load id is an
            // expected case and is reported as a success.
            err[0] = '\0';
        }
        return Q_SQL_ERROR_USER_SUCCESS;
    }
    // The time counts only if a load id is known. A due time of 0 from update_data_offline or 1
    // from set_need_loadid is never later than the present, so both force a refresh; a time two
    // hours ahead answers "false".
    if (has_due && Q_time() < due) {
        Q_hash_dict_insert(out(txn), "expired", "false");
    }
    return Q_SQL_ERROR_NONE;
}

// Records a refresh in two places: the LOAs and the next pull time on the terminal's row, and the
// load id with its configuration per user and LOA hash. It serves both the server's answer and the
// fixed load id from ll_emv, which reaches this state without a request.
Q_sql_error_t update_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_hash_dict_t *p = params(txn);
    const char *loas = Q_hash_dict_get_def(p, "loas", "");
    const char *id = Q_hash_dict_get_def(p, "id", "");
    // Empty LOAs are not hashed but stored under an empty hash. The smart pointer owns the text
    // until the function returns, so h stays valid for both statements that use it.
    std::unique_ptr<char, decltype(&Q_free)> hash(*loas != '\0' ? o_sha256(loas) : nullptr, &Q_free);
    const char *h = hash ? hash.get() : "";
    const char *why = "Failed to update loadid";
    auto term = stmt("UPDATE \"terminal\" SET \"loas\" = ?, \"next_loadid_ts\" = ? WHERE \"sid\" = ?");
    Q_sql_stmt_bind_text(term.get(), loas);
    // 7200 to 10800 seconds is two to three hours. check_expire compares the stored value with
    // Q_time(), so this is a point in time and not a duration.
    Q_sql_stmt_bind_int64(term.get(), o_gen_rand_time(7200, 10800));
    bind_sid(term.get(), txn);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, term.get());
    if (Q_sql_error_is_error(rc)) {
        return sql_failed(err, errlen, rc, why);
    }
    auto sel = stmt("SELECT \"loadid\" FROM \"loadid_info\" WHERE \"userid\" = ? AND \"loas_hash\" = ?");
    Q_sql_stmt_bind_int32(sel.get(), txn->userid);
    Q_sql_stmt_bind_text(sel.get(), h);
    rc = Q_sql_trans_execute(sqltrans, sel.get());
    if (Q_sql_error_is_error(rc)) {
        return sql_failed(err, errlen, rc, why);
    }
    bool found = Q_sql_stmt_fetch(sel.get());
    const char *stored = found ? Q_sql_stmt_result_get_text(sel.get(), 0) : nullptr;
    // The same load id, ignoring case, means that nothing has changed, so the row and its
    // configuration are left as they are. A row without a load id falls through and is updated.
    if (found && stored != nullptr && strcasecmp(stored, id) == 0) {
        return Q_SQL_ERROR_NONE;
    }
    Q_hash_dict_t *cfg = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    for (const char *k : load_config_keys) {
        // Only keys that carry a value are kept, so the stored configuration leaves out anything
        // the server did not send or sent empty.
        const char *v = Q_hash_dict_get(p, k);
        if (!Q_str_isempty(v)) {
            Q_hash_dict_insert(cfg, k, v);
        }
    }
    char *config = o_dict_serialize(cfg);
    Q_hash_dict_destroy(cfg);
    // A new load id comes with its own configuration: the stored one is
    // replaced with it, or a later offline deviceload would answer the old.
    auto w =
        stmt(found ? "UPDATE \"loadid_info\" SET \"loadid\" = ?, \"load_config\" = ? WHERE \"userid\" = ? "
                     "AND \"loas_hash\" = ?"
                   : "INSERT INTO \"loadid_info\" (\"loadid\", \"load_config\", \"userid\", \"loas_hash\") "
                     "VALUES (?, ?, ?, ?)");
    // Both statements list their placeholders in the same order, load id, configuration, user,
    // hash, so one set of binds serves the update and the insert. Reordering either text would put
    // values in the wrong columns.
    Q_sql_stmt_bind_text(w.get(), id);
    Q_sql_stmt_bind_text(w.get(), config != nullptr ? config : "");
    Q_sql_stmt_bind_int32(w.get(), txn->userid);
    Q_sql_stmt_bind_text(w.get(), h);
    Q_free(config);
    rc = Q_sql_trans_execute(sqltrans, w.get());
    return Q_sql_error_is_error(rc) ? sql_failed(err, errlen, rc, why) : rc;
}

// Keeps the LOAs just read but sets the pull time to 0. As the present is never below 0, the next
// check finds the data expired and asks the server again, instead of waiting two to three hours.
// The per-user load id is not touched.
Q_sql_error_t update_data_offline(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    auto s = stmt("UPDATE \"terminal\" SET \"loas\" = ?, \"next_loadid_ts\" = ? WHERE \"sid\" = ?");
    Q_sql_stmt_bind_text(s.get(), Q_hash_dict_get_def(params(txn), "loas", ""));
    Q_sql_stmt_bind_int64(s.get(), 0);
    bind_sid(s.get(), txn);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, s.get());
    return Q_sql_error_is_error(rc) ? sql_failed(err, errlen, rc, "Failed to update terminal loa data") : rc;
}

// Called once the terminal has confirmed the EMV load. It pulls the current load id again and
// writes it to the terminal's row as the one now loaded, so the next database comparison finds
// both sides equal.
Q_sql_error_t emv_record_loadid(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_sql_error_t rc = loadid_info_pull(sqltrans, txn, err, errlen);
    if (!Q_sql_error_is_error(rc)) {
        auto s = stmt("UPDATE \"terminal\" SET \"loadid\" = ? WHERE \"sid\" = ?");
        Q_sql_stmt_bind_text(s.get(), Q_hash_dict_get_def(out(txn), "loadid", ""));
        bind_sid(s.get(), txn);
        rc = Q_sql_trans_execute(sqltrans, s.get());
    }
    // One check covers both steps, a failed pull and a failed update. The result is set here so
    // that the caller gets a database failure and not a successful load.
    if (Q_sql_error_is_error(rc)) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to record loadid for device");
    }
    return rc;
}

// Builds the answer of a deviceload that got no "id" from the server: the configuration that
// update_data serialized, plus the stored load id and "o_standin" to mark it as not coming from
// the server.
Q_sql_error_t read_load_config(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_sql_error_t rc = loadid_info_pull(sqltrans, txn, err, errlen);
    if (Q_sql_error_is_error(rc)) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to record loadid for device");
        return rc;
    }
    Q_hash_dict_t *cfg = o_dict_deserialize(Q_hash_dict_get_def(out(txn), "load_config", ""));
    // Missing or unreadable configuration text gives an empty dictionary, so the load id and the
    // "o_standin" mark are still answered.
    if (cfg == nullptr) {
        cfg = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    }
    Q_hash_dict_insert(cfg, "id", Q_hash_dict_get_def(out(txn), "loadid", ""));
    Q_hash_dict_insert(cfg, "o_standin", "yes");
    // The output is cleared only after "loadid" and "load_config" have been read from it. Clearing
    // also keeps the raw fields of the pull out of the answer that dl_post_config copies.
    Q_hash_dict_clear(out(txn));
    Q_hash_dict_copy_into(out(txn), cfg);
    Q_hash_dict_destroy(cfg);
    return Q_SQL_ERROR_NONE;
}

// Gives the terminal to this user and sets the pull time to 1, which has long passed, so the
// refresh state that follows does not stop at its expiry check. The outcome of the update is not
// reported, which is why cl_pre_need_loadid keeps its own flag.
bool set_need_loadid(o_txn_t *txn) {
    auto s = stmt("UPDATE \"terminal\" SET \"userid\" = ?, \"next_loadid_ts\" = ? WHERE \"sid\" = ?");
    Q_sql_stmt_bind_int32(s.get(), txn->userid);
    Q_sql_stmt_bind_int64(s.get(), 1);
    bind_sid(s.get(), txn);
    exec_plain(s.get());
    return true;
}

// The terminal's E2E keys are due unless its row names a later time; no
// load sets one (a forgotten load clears it), so every load check of an
// E2E terminal loads its keys afresh.
bool check_e2e_ts(o_txn_t *txn) {
    Q_hash_dict_insert(out(txn), "load", "true");
    auto s = stmt("SELECT \"next_e2e_ts\" FROM \"terminal\" WHERE \"sid\" = ?");
    bind_sid(s.get(), txn);
    int64_t next = 0;
    // Each step must succeed before the next is tried, so a failed query, a missing row or a
    // missing time leaves "load" at "true". Only a time still ahead of Q_time() turns it to
    // "false".
    if (exec_plain(s.get()) && Q_sql_stmt_fetch(s.get()) && Q_sql_stmt_result_get_int64(s.get(), 0, &next) &&
        Q_time() < next) {
        Q_hash_dict_insert(out(txn), "load", "false");
    }
    return true;
}

// Clears what the database remembers of the load, so the next comparison has no loaded id to match
// and the LOAs, load id and E2E keys have no due time to hide behind. The userid and the LOAs
// themselves stay.
bool forget_load(o_txn_t *txn) {
    auto s = stmt("UPDATE \"terminal\" SET \"loadid\" = ?, \"next_loadid_ts\" = ?, \"next_e2e_ts\" = ? WHERE "
                  "\"sid\" = ?");
    Q_sql_stmt_bind_null(s.get());
    Q_sql_stmt_bind_null(s.get());
    Q_sql_stmt_bind_null(s.get());
    bind_sid(s.get(), txn);
    exec_plain(s.get());
    return true;
}

/* ---- builders ---- */

Q_state_machine_t *o_create_state_machine_device_loas_loadid(void) {
    Q_state_machine_t *sm = machine("Check device LOAs and load id", LoasLoadId::name, Q_SM_FLAG_FLOW);
    add_sub(sm, LoasLoadId::CheckPullTime, "Checking last pull time", o_create_state_machine_db_query(),
            ll_pre_expire, ll_post_expire);
    add(sm, LoasLoadId::CheckEmvNeeded, "Checking if EMV is needed", ll_emv);
    add(sm, LoasLoadId::AskLoas, "Getting device LOAs", ll_loas_ask);
    add(sm, LoasLoadId::AwaitLoas, "Getting device LOAs", wait_device);
    add(sm, LoasLoadId::ReadLoas, "Getting device LOAs", ll_loas_result);
    add(sm, LoasLoadId::BuildLoadIdRequest, "Getting load id", ll_request);
    add_sub(sm, LoasLoadId::SendLoadIdRequest, "Getting load id", o_create_state_machine_quorvan_aside(),
            nullptr, ll_post_send);
    add(sm, LoasLoadId::ReadLoadId, "Getting load id", ll_answer);
    // The online recording has its own post handler because it must end the machine here; the
    // offline state below it is meant to be entered only by the jump from ll_post_send.
    add_sub(sm, LoasLoadId::RecordLoadOnline, "Recording load information - ON",
            o_create_state_machine_db_query(), ll_pre_update, ll_post_update);
    add_sub(sm, LoasLoadId::RecordLoadOffline, "Recording load information - OF",
            o_create_state_machine_db_query(), ll_pre_offline);
    return sm;
}

Q_state_machine_t *o_create_state_machine_device_loadtype_needed(void) {
    Q_state_machine_t *sm = machine("Check device loaded state", LoadNeeded::name, Q_SM_FLAG_FLOW);
    add(sm, LoadNeeded::Start, "Checking device load", cl_start);
    // The LOA machine is used twice in this check. Here it runs within its normal pull time; at
    // RefreshLoasAndLoadId it runs after CheckLoadIdNeeded has made the data due, and only when
    // compare_loadid asked for that.
    add_sub(sm, LoadNeeded::GetLoasAndLoadId, "Getting LOAs and load id",
            o_create_state_machine_device_loas_loadid());
    add(sm, LoadNeeded::CheckForceLoad, "Checking if device should be force loaded", cl_force);
    add(sm, LoadNeeded::AskReboot, "Checking if device needs reboot", cl_reboot_ask);
    add(sm, LoadNeeded::AwaitReboot, "Checking if device needs reboot", wait_device);
    add(sm, LoadNeeded::ReadReboot, "Checking if device needs reboot", cl_reboot_result);
    add(sm, LoadNeeded::CheckCapabilities, "Checking device loading capabilities", cl_capabilities);
    add(sm, LoadNeeded::CheckMacKeys, "Checking MAC keys", cl_mac);
    add_sub(sm, LoadNeeded::CheckE2e, "Setting device date and time", o_create_state_machine_db_query(),
            cl_pre_e2e, cl_post_e2e);
    add(sm, LoadNeeded::CheckEmvNeeded, "Checking EMV needs load", cl_emv_needed);
    add_sub(sm, LoadNeeded::PullEmvConfig, "Checking EMV configuration - db",
            o_create_state_machine_db_query(), cl_pre_pull);
    add(sm, LoadNeeded::WhereEmvConfig, "Checking EMV configuration", cl_where);
    add(sm, LoadNeeded::CompareEmvConfigDb, "Checking EMV configuration - DB", cl_compare_db);
    add(sm, LoadNeeded::AskEmvConfig, "Checking EMV configuration - device", cl_device_ask);
    add(sm, LoadNeeded::AwaitEmvConfig, "Checking EMV configuration - device", wait_device);
    add(sm, LoadNeeded::ReadEmvConfig, "Checking EMV configuration - device", cl_device_result);
    add_sub(sm, LoadNeeded::CheckLoadIdNeeded, "Getting LOAs and load id", o_create_state_machine_db_query(),
            cl_pre_need_loadid);
    add_sub(sm, LoadNeeded::RefreshLoasAndLoadId, "Getting LOAs and load id",
            o_create_state_machine_device_loas_loadid(), nullptr, cl_post_refresh);
    add(sm, LoadNeeded::Finish, "Finishing checking device load", cl_finish);
    return sm;
}

Q_state_machine_t *o_create_state_machine_device_forget_load(void) {
    Q_state_machine_t *sm = machine("Forget load", ForgetLoad::name, Q_SM_FLAG_FLOW);
    add_sub(sm, ForgetLoad::Forget, "Forgetting device is loaded", o_create_state_machine_db_query(), fl_pre,
            fl_post);
    return sm;
}

Q_state_machine_t *o_create_state_machine_device_load(void) {
    Q_state_machine_t *sm = machine("Device load", DeviceLoad::name, Q_SM_FLAG_FLOW, O_STAGE_DEVICELOAD);
    add_sub(sm, DeviceLoad::AwaitRemoval, O_STAGE_DEVICELOAD, "Waiting for card removal",
            o_create_state_machine_removecard());
    add(sm, DeviceLoad::Start, O_STAGE_DEVICELOAD, "Loading Device", dl_start);
    add(sm, DeviceLoad::LoadEmv, O_STAGE_DEVICELOAD, "Loading EMV configuration", dl_emv);
    add(sm, DeviceLoad::AwaitEmv, O_STAGE_DEVICELOAD, "Loading EMV configuration", wait_device);
    // dl_result closes each of the four device operations, so a change to it affects the EMV load,
    // both key loads and the reboot alike.
    add(sm, DeviceLoad::ReadEmv, O_STAGE_DEVICELOAD, "Loading EMV configuration", dl_result);
    add_sub(sm, DeviceLoad::RecordEmv, O_STAGE_DEVICELOAD, "Loading EMV configuration",
            o_create_state_machine_db_query(), dl_pre_record);
    add(sm, DeviceLoad::CheckMac, O_STAGE_DEVICELOAD, "Determining MACing capability", dl_mac);
    add_sub(sm, DeviceLoad::RequestMacKeys, O_STAGE_DEVICELOAD, "Requesting MAC keys",
            o_create_state_machine_quorvan_aside(), nullptr, dl_post_mac_keys);
    add(sm, DeviceLoad::LoadMacKeys, O_STAGE_DEVICELOAD, "Loading MAC keys", dl_mac_load);
    add(sm, DeviceLoad::AwaitMacKeys, O_STAGE_DEVICELOAD, "Loading MAC keys", wait_device);
    add(sm, DeviceLoad::ReadMacKeys, O_STAGE_DEVICELOAD, "Loading MAC keys", dl_result);
    add(sm, DeviceLoad::CheckE2e, O_STAGE_DEVICELOAD, "Determining E2E settings", dl_e2e);
    add_sub(sm, DeviceLoad::RequestE2eKeys, O_STAGE_DEVICELOAD, "Requesting E2E keys",
            o_create_state_machine_quorvan_aside(), nullptr, dl_post_e2e_keys);
    add(sm, DeviceLoad::LoadE2eKeys, O_STAGE_DEVICELOAD, "Loading E2E keys", dl_e2e_load);
    add(sm, DeviceLoad::AwaitE2eKeys, O_STAGE_DEVICELOAD, "Loading E2E keys", wait_device);
    add(sm, DeviceLoad::ReadE2eKeys, O_STAGE_DEVICELOAD, "Loading E2E keys", dl_result);
    add(sm, DeviceLoad::AskReboot, O_STAGE_DEVICEREBOOT, "Checking if device needs reboot", dl_reboot_ask);
    add(sm, DeviceLoad::AwaitRebootAnswer, O_STAGE_DEVICEREBOOT, "Checking if device needs reboot",
        wait_device);
    add(sm, DeviceLoad::ReadRebootAnswer, O_STAGE_DEVICEREBOOT, "Checking if device needs reboot",
        dl_reboot_result);
    add(sm, DeviceLoad::Reboot, O_STAGE_DEVICEREBOOT, "Rebooting device", dl_reboot);
    add(sm, DeviceLoad::AwaitReboot, O_STAGE_DEVICEREBOOT, "Rebooting device", wait_device);
    add(sm, DeviceLoad::ReadReboot, O_STAGE_DEVICEREBOOT, "Rebooting device", dl_result);
    add(sm, DeviceLoad::Finish, O_STAGE_DEVICELOAD, "Finishing device load - f", dl_finish);
    add_sub(sm, DeviceLoad::RecordConfig, O_STAGE_DEVICELOAD, "Finishing device load - r",
            o_create_state_machine_db_query(), dl_pre_config, dl_post_config);
    // Entered only by the jump from dl_result. The two states before it end the flow or lead to
    // each other, so a load that went well does not pass through here.
    add_sub(sm, DeviceLoad::ForgetLoad, O_STAGE_DEVICELOAD, "Forgetting device is loaded",
            o_create_state_machine_device_forget_load(), nullptr, post_error);
    return sm;
}
