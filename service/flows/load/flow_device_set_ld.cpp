// "Process device loading data": the EMV configuration of the terminal's
// load id (CA keys, card parameters per AID, terminal parameters and the
// merchant's industry) is pulled from the payment server once per load id,
// kept in tables "ld" and "ld_meta", and on every transaction that needs it
// read back into a QD_load_t that the terminal's handle is given.
//
// Load data never changes under one load id: once "ld_meta" names it, later
// transactions only read it and touch "last_use_ts".  A read that fails
// deletes the "ld_meta" row, so the next transaction pulls again.  While the
// payment server cannot be reached the stored copy is loaded.
#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/devices.h"
#include "core/shared.h"
#include "core/sql_util.h"
#include "core/stored_trans.h"

#include <corlane/clock.h>
#include <corlane/csv.h>
#include <corlane/text.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// None of the pull's handlers sets a next state, so a pull is one straight run: find the load id,
// then build, send and read for each of the three requests, then the industry. SaveLoadInfo stands
// last so that nothing is stored until all the answers have been read.
#define SET_LD_PULL_STATES(S)                                                                                \
    S(CheckLoas, 1)                                                                                          \
    S(BuildCapksRequest, 2)                                                                                  \
    S(SendCapksRequest, 3)                                                                                   \
    S(ReadCapks, 4)                                                                                          \
    S(BuildCardParamsRequest, 5)                                                                             \
    S(SendCardParamsRequest, 6)                                                                              \
    S(ReadCardParams, 7)                                                                                     \
    S(BuildTermParamsRequest, 8)                                                                             \
    S(SendTermParamsRequest, 9)                                                                              \
    S(ReadTermParams, 10)                                                                                    \
    S(ReadIndustry, 11)                                                                                      \
    S(SaveLoadInfo, 12)
Q_SM_STATES(SetLdPull, SET_LD_PULL_STATES)
#undef SET_LD_PULL_STATES

#define SET_LD_LOAD_STATES(S)                                                                                \
    S(ReadLoadData, 1)                                                                                       \
    S(SetLoadData, 2)                                                                                        \
    S(AwaitSet, 3)                                                                                           \
    S(ReadSet, 4)
Q_SM_STATES(SetLdLoad, SET_LD_LOAD_STATES)
#undef SET_LD_LOAD_STATES

#define SET_LD_STATES(S)                                                                                     \
    S(Start, 1)                                                                                              \
    S(CheckStored, 2)                                                                                        \
    S(Pull, 3)                                                                                               \
    S(Load, 4)
Q_SM_STATES(SetLd, SET_LD_STATES)
#undef SET_LD_STATES

} // namespace

using namespace ordanel::flow;
using ordanel::flow::device::DevResult;
using ordanel::flow::device::req;
using ordanel::flow::device::wait_device;
using ordanel::sql::seterr;
using ordanel::sql::stmt;

namespace {

// Pairs a column or parameter name in the stored data with the number of the EMV load field that
// its value is set into. The two tables below are walked from top to bottom, so when a field
// number appears twice the later row overwrites the earlier one.
struct MapRow {
    const char *key;
    uint64_t field;
};

// Terminal parameters to EMV load fields.
const MapRow termparams_map[] = {{"countrycode", 2}, {"currencycode", 3},  {"currencyexp", 4},
                                 {"termcaps", 9},    {"addltermcaps", 10}, {"termtype", 8},
                                 {"loa_id", 30},     {"emv_testmode", 32}};

// Card-parameter columns to EMV load fields, in the order they are set
// (both no-CVM limits are field 7: the contact one, set last, wins).
const MapRow cardparams_map[] = {{"offline_floor_limit", 5},
                                 {"threshold_value_biased", 14},
                                 {"max_percent_biased", 15},
                                 {"target_percent_random", 13},
                                 {"tac_default", 16},
                                 {"tac_deny", 18},
                                 {"tac_online", 17},
                                 {"default_ddol", 12},
                                 {"default_tdol", 11},
                                 {"term_ctls_rcpt_req", 23},
                                 {"term_option_status", 24},
                                 {"term_trans_info", 22},
                                 {"merch_type_ind", 21},
                                 {"ctls_floor_limit", 6},
                                 {"ctls_nocvm_limit", 7},
                                 {"ctls_msr_aid_version", 26},
                                 {"ctls_aid_version_list", 27},
                                 {"ctls_default_udol", 25},
                                 {"termcaps", 9},
                                 {"pinbypass_allowed", 29},
                                 {"description", 1},
                                 {"aid_version", 20},
                                 {"partial_matching", 19},
                                 {"contact_nocvm_limit", 7}};

// A loader parses one stored text into the load. On failure it sets the transaction's result
// itself and returns false, because load_data adds no message of its own in that case.
typedef bool (*loader_t)(o_txn_t *txn, QD_load_t *load, const char *text);

// One kind of stored data. The command is the value in the "command" column of "ld", so it has to
// match the key under which the pull put the data into params.
struct LoadRow {
    const char *command;
    loader_t loader;
    // True if the row is also loaded when the device handle is reused. The other rows are then
    // left out, in step with the update_only flag that ld_set passes.
    bool on_reused;
};

// Only the terminal parameters are loaded again on a reused handle. Their loader also sets
// emv_cashback on the transaction, so that flag is worked out for such transactions too.
const LoadRow load_data_rows[] = {{"capks", load_data_capks, false},
                                  {"cardparams", load_data_cardparams, false},
                                  {"termparams", load_data_termparams, true},
                                  {"industry", load_data_industry, false}};

// A forced load counts only on a device load request; on other transactions "o_forceload" is
// ignored. It is asked for twice: sl_start uses it to skip the check for a stored copy, and
// pl_capks to add "reload" to the request.
bool forced(o_txn_t *txn) {
    if (!deviceload(txn)) {
        return false;
    }
    const char *v = req(txn, "o_forceload");
    return v != nullptr && (Q_str_caseeq(v, "full") || Q_str_istrue(v));
}

// EMV data is used only if both the merchant and the device have the EMV feature. A missing
// merchinfo counts as a merchant with no features, so the answer is then false.
bool emv_both(const o_txn_t *txn) {
    uint32_t f = txn->merchinfo != nullptr ? txn->merchinfo->features : 0;
    return (f & O_MERCH_FEATURE_EMV) != 0 && (txn->device_caps & QD_CAP_EMV) != 0;
}

// Lets the loaders return early from a bad row without leaking the parsed table.
struct CsvFree {
    void operator()(Q_csv_t *c) const { Q_csv_destroy(c); }
};
using Csv = std::unique_ptr<Q_csv_t, CsvFree>;

// The parser's own message goes into a local buffer and is dropped. Callers test for null and
// report the failure in their own words.
Csv parse_csv(const char *text) {
    char err[128] = "";
    return Csv(Q_csv_parse(text, strlen(text), ',', '"', 0, err, sizeof err));
}

// A missing column reads as an empty string, so callers can test the first character without a
// null check and treat absent and empty cells alike.
const char *cell(const Csv &csv, size_t row, const char *name) {
    const char *v = Q_csv_cell_by_name(csv.get(), row, name);
    return v != nullptr ? v : "";
}

/* ---- "Process device loading data" ---- */

int sl_start(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // Tested before the forced load, so without EMV on both sides nothing is pulled even when a
    // full load is requested. The Load step still runs, since load_data has fields to set that do
    // not depend on EMV.
    if (!emv_both(txn)) {
        *next = SetLd::Load;
    } else if (forced(txn)) {
        *next = SetLd::Pull;
    }
    // With no next state set, the machine goes on to CheckStored.
    return Q_SM_NEXT;
}

// The query sub-machine is a general one; what it does is decided by the callback placed in
// db_trans_cb just before it starts. The other pre hooks here work the same way.
bool sl_pre_check(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = ld_check;
    return true;
}

// Turns the "pull" flag left by ld_check into a choice of state: "false" jumps over Pull to Load,
// while "true" falls through to Pull.
int sl_post_check(void *data, int sub_status, uint64_t *next) {
    if (sub_status != Q_SM_DONE) {
        return sub_status;
    }
    if (!Q_str_istrue(Q_hash_dict_get(out(X(data)), "pull"))) {
        *next = SetLd::Load;
    }
    return Q_SM_NEXT;
}

// The connection failure is tested before the sub-machine's status, because a pull that could not
// reach the server ends in an error that must not stop the flow here. Other failures are passed
// on. If the load id has no stored rows, load_data is the step that fails.
int sl_post_pull(void *data, int sub_status, uint64_t *next) {
    if (o_quorvan_allow_connfail(X(data))) {
        *next = SetLd::Load;
        return Q_SM_NEXT;
    }
    return sub_status != Q_SM_DONE ? sub_status : Q_SM_NEXT;
}

/* ---- "Process device loading data - Pull" ---- */

bool pl_pre_pull(void *data, int *, uint64_t *) {
    // The load id lookup is repeated here because a forced load comes straight from Start, without
    // ld_check. The later steps need its results: "loas" for two of the requests and "loadid" for
    // storing.
    X(data)->db_trans_cb = loadid_info_pull;
    return true;
}

void request(o_txn_t *txn, const char *what) {
    req_set(txn, "action", "termload");
    req_set(txn, "termload", what);
}

// The CA keys are requested without "loa", unlike the card and terminal parameters.
int pl_capks(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    request(txn, "capks");
    if (forced(txn)) {
        req_set(txn, "reload", "yes");
    }
    return Q_SM_NEXT;
}

// The name given here has to be the one listed in load_data_rows: store_data files each params
// entry under its key, and load_data looks it up by that command. The same holds for the two other
// answers.
int pl_capks_got(void *data, uint64_t *) {
    return o_quorvan_command_prepare_db_req_csv(X(data), "capks");
}

// Asks for the card parameters of the LOAs found in the first step. If none were found, "loa" is
// sent empty rather than left out.
int pl_cardparams(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    request(txn, "cardparams");
    req_set(txn, "loa", Q_hash_dict_get_def(out(txn), "loas", ""));
    return Q_SM_NEXT;
}

int pl_cardparams_got(void *data, uint64_t *) {
    return o_quorvan_command_prepare_db_req_csv(X(data), "cardparams");
}

int pl_termparams(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    request(txn, "termparams");
    req_set(txn, "loa", Q_hash_dict_get_def(out(txn), "loas", ""));
    return Q_SM_NEXT;
}

// Kept as key/value pairs and not as CSV like the other two answers, which is why
// load_data_termparams deserializes a dictionary instead of calling parse_csv.
int pl_termparams_got(void *data, uint64_t *) {
    return o_quorvan_command_prepare_db_req_kvs(X(data), "termparams");
}

// A merchant without an industry code stores no industry row: an empty one
// would fail every later load of the load id.
int pl_industry(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *code = o_merchinfo_to_code(txn);
    if (!Q_str_isempty(code)) {
        Q_hash_dict_insert(params(txn), "industry", code);
    }
    return Q_SM_NEXT;
}

// store_data reads nothing but params, so the load id has to be copied there from the output. It
// then sits among the commands, and store_data skips it by name.
bool pl_pre_store(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    Q_hash_dict_insert(params(txn), "loadid", Q_hash_dict_get_def(out(txn), "loadid", ""));
    txn->db_trans_cb = store_data;
    return true;
}

/* ---- "Process device loading data - Load" ---- */

bool ld_pre_read(void *data, int *, uint64_t *) {
    // load_data leaves its result in txn->load, which ld_set takes over in the next state.
    X(data)->db_trans_cb = load_data;
    return true;
}

// Only starts the operation. Its completion is signalled through o_devices_event_done, the
// AwaitSet state waits for that, and ld_set_result then reads the outcome. If the start itself is
// refused, the error returned here keeps the flow from waiting for an event.
int ld_set(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    bool update_only = txn->device_reused;
    o_logging_log(O_LOG_CONN, txn->tranid, O_LOGID_TRAN, "[DEV 0x%llX] DEVICE '%s' Setting loading data: %s",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(txn->device)),
                  txn->device_id.c_str(), update_only ? "update" : "full");
    QD_result_t rc = QD_dev_set_ld(txn->device, txn->load, update_only, o_devices_event_done, txn);
    // The handle keeps its own copy.
    QD_load_destroy(txn->load);
    // Cleared because load_data destroys whatever txn->load points to when it begins; a stale
    // pointer would be freed twice.
    txn->load = nullptr;
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Setting Load Data: %s",
                         QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Reads the outcome once the wait is over. A timeout gets its own error code, so it can be told
// apart from a device that answered with a failure.
int ld_set_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == QD_RESULT_SUCCESS) {
        return Q_SM_NEXT;
    }
    if (r.code == QD_RESULT_TIMEOUT) {
        o_txn_set_result(txn, O_ERR_TIMEOUT, "Timeout setting device loading data");
    } else {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failure - Setting Load Data: (%s) %s", r.name(),
                         r.error().c_str());
    }
    return Q_SM_ERROR;
}

// The end of load_data after a failure: the load id's data is read as
// missing, so the next transaction pulls it again.
Q_sql_error_t load_failed(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen,
                          const std::string &loadid) {
    // A message already written by the failing step is kept; the general one only fills an empty
    // buffer.
    if (err != nullptr && errlen > 0 && err[0] == '\0') {
        seterr(err, errlen, "Failed to load device load data");
    }
    // This flag carries the failure. The value returned below is that of the DELETE, so it is a
    // success whenever the DELETE went through, even though the load failed.
    txn->db_failed = true;
    auto del = stmt("DELETE FROM \"ld_meta\" WHERE \"loadid\" = ?");
    Q_sql_stmt_bind_text(del.get(), loadid.c_str());
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, del.get());
    // The load may be half filled at this point, so it is dropped and not left for ld_set.
    QD_load_destroy(txn->load);
    txn->load = nullptr;
    return rc;
}

} // namespace

/* ---- database callbacks ---- */

Q_sql_error_t ld_check(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    const char *why = "Failed to read device load data";
    // Set to "true" before anything can fail, and changed to "false" only once the "ld_meta" row
    // has been found.
    Q_hash_dict_insert(out(txn), "pull", "true");
    Q_sql_error_t rc = loadid_info_pull(sqltrans, txn, err, errlen);
    if (Q_sql_error_is_error(rc)) {
        return sql_failed(err, errlen, rc, why);
    }
    // Held as a copy, because the output dictionary is written again below while the id is still
    // needed for the UPDATE.
    std::string loadid = Q_hash_dict_get_def(out(txn), "loadid", "");
    auto sel = stmt("SELECT \"loadid\" FROM \"ld_meta\" WHERE \"loadid\" = ?");
    Q_sql_stmt_bind_text(sel.get(), loadid.c_str());
    rc = Q_sql_trans_execute(sqltrans, sel.get());
    if (Q_sql_error_is_error(rc)) {
        return sql_failed(err, errlen, rc, why);
    }
    if (!Q_sql_stmt_fetch(sel.get())) {
        // An unknown load id is not an error: "pull" stays "true" and the flow goes on to fetch
        // the data.
        return Q_SQL_ERROR_USER_SUCCESS;
    }
    Q_hash_dict_insert(out(txn), "pull", "false");
    auto up = stmt("UPDATE \"ld_meta\" SET \"last_use_ts\" = ? WHERE \"loadid\" = ?");
    Q_sql_stmt_bind_int64(up.get(), Q_time());
    Q_sql_stmt_bind_text(up.get(), loadid.c_str());
    rc = Q_sql_trans_execute(sqltrans, up.get());
    return Q_sql_error_is_error(rc) ? sql_failed(err, errlen, rc, why) : rc;
}

// Writes each params entry except "loadid" as one row of "ld", keyed by load id and command. A
// lookup first decides between UPDATE and INSERT, so pulling the same load id again replaces its
// rows and does not add duplicates.
Q_sql_error_t store_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    const char *why = "Failed to store device load data";
    Q_hash_dict_t *p = params(txn);
    std::string loadid = Q_hash_dict_get_def(p, "loadid", "");
    for (size_t i = 0; i < Q_hash_dict_count(p); i++) {
        const char *command = Q_hash_dict_key_at(p, i);
        const char *value = Q_hash_dict_value_at(p, i);
        if (Q_str_caseeq(command, "loadid")) {
            continue;
        }
        auto sel = stmt("SELECT \"loadid\" FROM \"ld\" WHERE \"loadid\" = ? AND \"command\" = ?");
        Q_sql_stmt_bind_text(sel.get(), loadid.c_str());
        Q_sql_stmt_bind_text(sel.get(), command);
        Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, sel.get());
        if (Q_sql_error_is_error(rc)) {
            return sql_failed(err, errlen, rc, why);
        }
        bool found = Q_sql_stmt_fetch(sel.get());
        // The INSERT names its columns in the order in which the UPDATE takes its values (data,
        // load id, command), so the three binds below fit both statements. Keep the orders equal
        // when changing either one.
        auto w = stmt(found ? "UPDATE \"ld\" SET \"data\" = ? WHERE \"loadid\" = ? AND \"command\" = ?"
                            : "INSERT INTO \"ld\" (\"data\", \"loadid\", \"command\") VALUES (?, ?, ?)");
        Q_sql_stmt_bind_text(w.get(), value != nullptr ? value : "");
        Q_sql_stmt_bind_text(w.get(), loadid.c_str());
        Q_sql_stmt_bind_text(w.get(), command);
        rc = Q_sql_trans_execute(sqltrans, w.get());
        if (Q_sql_error_is_error(rc)) {
            return sql_failed(err, errlen, rc, why);
        }
    }
    // Comes after all the "ld" rows because ld_check takes a row in "ld_meta" as proof that the
    // load id's data is stored. A failed write above returns before this point, so a partly stored
    // new load id is not announced.
    auto sel = stmt("SELECT \"loadid\" FROM \"ld_meta\" WHERE \"loadid\" = ?");
    Q_sql_stmt_bind_text(sel.get(), loadid.c_str());
    bool found =
        !Q_sql_error_is_error(Q_sql_trans_execute(sqltrans, sel.get())) && Q_sql_stmt_fetch(sel.get());
    // As above, both statements take the time first and the load id second.
    auto w = stmt(found ? "UPDATE \"ld_meta\" SET \"last_use_ts\" = ? WHERE \"loadid\" = ?"
                        : "INSERT INTO \"ld_meta\" (\"last_use_ts\", \"loadid\") VALUES (?, ?)");
    Q_sql_stmt_bind_int64(w.get(), Q_time());
    Q_sql_stmt_bind_text(w.get(), loadid.c_str());
    Q_sql_trans_execute(sqltrans, w.get());
    return Q_SQL_ERROR_NONE;
}

// Builds txn->load from the stored rows, the device's load id and the merchant's settings. Every
// failure leaves through load_failed, which drops the load and the "ld_meta" row together.
Q_sql_error_t load_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_sql_error_t rc = loadid_info_pull(sqltrans, txn, err, errlen);
    std::string loadid = Q_hash_dict_get_def(out(txn), "loadid", "");
    if (Q_sql_error_is_error(rc)) {
        return load_failed(sqltrans, txn, err, errlen, loadid);
    }
    // The id is the key to the stored rows, so nothing can be read without it. This is tested
    // ahead of emv_both, so a transaction without EMV also needs a load id.
    if (loadid.empty()) {
        if (txn->quorvan_connfail) {
            o_txn_set_standin_initalize_failure(txn);
        }
        o_txn_set_result(txn, O_ERR_DEVICE_NOT_LOADED, "Failed to get device loadid from the payment server");
        return load_failed(sqltrans, txn, err, errlen, loadid);
    }
    // Releases a load left on the transaction before a new one takes its place.
    QD_load_destroy(txn->load);
    txn->load = QD_load_create();
    // Without EMV on both sides the stored rows are not read at all, and the load holds just the
    // fields set after this block.
    if (emv_both(txn)) {
        for (const LoadRow &row : load_data_rows) {
            if (txn->device_reused && !row.on_reused) {
                continue;
            }
            auto sel = stmt("SELECT \"data\" FROM \"ld\" WHERE \"loadid\" = ? AND \"command\" = ?");
            Q_sql_stmt_bind_text(sel.get(), loadid.c_str());
            Q_sql_stmt_bind_text(sel.get(), row.command);
            if (Q_sql_error_is_error(Q_sql_trans_execute(sqltrans, sel.get()))) {
                o_txn_set_result(txn, O_ERR_DEVICE_NOT_LOADED, "Failed to get data for %s", row.command);
                return load_failed(sqltrans, txn, err, errlen, loadid);
            }
            // The text comes from the statement, which stays alive until the end of this pass and
            // so outlasts the loader call. A missing row and an empty value are treated alike.
            const char *text =
                Q_sql_stmt_fetch(sel.get()) ? Q_sql_stmt_result_get_text(sel.get(), 0) : nullptr;
            if (Q_str_isempty(text)) {
                // A merchant without an industry code has none to load.
                if (strcmp(row.command, "industry") == 0) {
                    continue;
                }
                o_txn_set_result(txn, O_ERR_FAILURE2, "Invalid %s data: empty", row.command);
                return load_failed(sqltrans, txn, err, errlen, loadid);
            }
            if (!row.loader(txn, txn->load, text)) {
                return load_failed(sqltrans, txn, err, errlen, loadid);
            }
        }
    }
    // This value is "dev_loadid", not the "loadid" that keys the tables. It is set for every load,
    // including those without EMV and those for a reused handle.
    QD_load_set_emvfield(txn->load, "", 31, Q_hash_dict_get_def(out(txn), "dev_loadid", ""), false);
    // All three fields are blanked first, so a setting that is absent or switched off below is
    // sent as an empty value and not left out of the load. For example, with "tippercent" at 15
    // and O_FLAG_NOTIP set, field 1 stays empty.
    for (uint64_t f = 1; f <= 3; f++) {
        QD_load_set_configfield(txn->load, f, "");
    }
    // With no merchinfo or no settings, each lookup gives an empty string and the blanks above
    // stand.
    Q_hash_dict_t *settings = txn->merchinfo != nullptr ? txn->merchinfo->settings : nullptr;
    auto setting = [settings](const char *key) {
        return settings != nullptr ? Q_hash_dict_get_def(settings, key, "") : "";
    };
    if ((txn->flags & O_FLAG_NOTIP) == 0 && *setting("tippercent") != '\0') {
        QD_load_set_configfield(txn->load, 1, setting("tippercent"));
    }
    // The flag covers both cashback fields: when it is set, 2 and 3 stay empty whatever the
    // merchant's settings say.
    if ((txn->flags & O_FLAG_NOCASHBACK) == 0) {
        if (*setting("cashback") != '\0') {
            QD_load_set_configfield(txn->load, 2, setting("cashback"));
        }
        if (*setting("cashbackmax") != '\0') {
            QD_load_set_configfield(txn->load, 3, setting("cashbackmax"));
        }
    }
    auto up = stmt("UPDATE \"ld_meta\" SET \"last_use_ts\" = ? WHERE \"loadid\" = ?");
    Q_sql_stmt_bind_int64(up.get(), Q_time());
    Q_sql_stmt_bind_text(up.get(), loadid.c_str());
    // A failure to update the timestamp counts as a failed load as well, and the finished load is
    // dropped.
    if (Q_sql_error_is_error(Q_sql_trans_execute(sqltrans, up.get()))) {
        return load_failed(sqltrans, txn, err, errlen, loadid);
    }
    return Q_SQL_ERROR_NONE;
}

/* ---- loaders ---- */

bool load_data_capks(o_txn_t *txn, QD_load_t *load, const char *text) {
    Csv csv = parse_csv(text);
    // A table that parses but has no rows is refused too, since at least one key is expected.
    if (csv == nullptr || Q_csv_num_rows(csv.get()) == 0) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Invalid aidlist data");
        return false;
    }
    for (size_t r = 0; r < Q_csv_num_rows(csv.get()); r++) {
        // One rejected key fails the whole load. The keys added before it need no undoing, because
        // load_failed destroys the load they are in.
        if (!QD_load_add_capk(load, cell(csv, r, "rid"), cell(csv, r, "key_index"), cell(csv, r, "modulus"),
                              cell(csv, r, "exponent"), cell(csv, r, "checksum"))) {
            o_txn_set_result(txn, O_ERR_QUORVAN_ERROR, "Failed to set capks");
            return false;
        }
    }
    return true;
}

bool load_data_cardparams(o_txn_t *txn, QD_load_t *load, const char *text) {
    Csv csv = parse_csv(text);
    if (csv == nullptr || Q_csv_num_rows(csv.get()) == 0) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Invalid cardparams data");
        return false;
    }
    // These lists serve only the log line at the end; the values themselves go straight into the
    // load.
    std::vector<std::string> contact, cless;
    for (size_t r = 0; r < Q_csv_num_rows(csv.get()); r++) {
        const char *aid = cell(csv, r, "rid_or_aid");
        // A row without an AID (a card type taken without chip) has no EMV
        // values: set with an empty key they would land in the
        // terminal-wide table and override every AID.
        if (*aid == '\0') {
            continue;
        }
        bool cl = Q_str_istrue(cell(csv, r, "is_contactless"));
        // An AID begins with a five-byte RID, which is ten hex digits, so only longer entries are
        // full AIDs. "A0000000031010" has 14 characters and is listed, while "A000000003" has 10
        // and is not. The values are set for both.
        if (strlen(aid) > 10) {
            (cl ? cless : contact).emplace_back(aid);
        }
        for (const MapRow &m : cardparams_map) {
            const char *v = cell(csv, r, m.key);
            // An empty cell is skipped and so does not wipe a field set by an earlier column. With
            // "ctls_nocvm_limit" 25 and "contact_nocvm_limit" 50, field 7 is set to 25 and then
            // 50; with the second one empty it stays at 25.
            if (*v != '\0') {
                QD_load_set_emvfield(load, aid, m.field, v, cl);
            }
        }
    }
    // The load is already complete here; the rest only writes the AID list to the log.
    if (deviceload(txn) || (txn->loads_needed & 2) != 0) {
        std::string line = "AIDs: ";
        bool first = true;
        auto add = [&](const std::string &s) {
            line += (first ? "" : ", ") + s;
            first = false;
        };
        // Pairs each contact AID with a contactless one, ignoring case, and removes the match so
        // that only the contactless-only AIDs remain for the second loop. Contact {A0000000031010,
        // A0000000041010} with contactless {A0000000031010, A0000000651010} gives
        // "A0000000031010(C/CL), A0000000041010(C), A0000000651010(CL)".
        for (const std::string &a : contact) {
            bool both = false;
            for (auto it = cless.begin(); it != cless.end(); ++it) {
                if (Q_str_caseeq(it->c_str(), a.c_str())) {
                    // Erasing invalidates the iterator, so the loop has to be left right after it.
                    cless.erase(it);
                    both = true;
                    break;
                }
            }
            add(a + (both ? "(C/CL)" : "(C)"));
        }
        for (const std::string &a : cless) {
            add(a + "(CL)");
        }
        // Still true if neither loop added anything, for example when the rows hold nothing but
        // RIDs. The line then reads "AIDs: NONE".
        if (first) {
            line += "NONE";
        }
        o_logging_log(O_LOG_CONN, txn->tranid, O_LOGID_TRAN, "[DEV 0x%llX] DEVICE '%s' %s",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(txn->device)),
                      txn->device_id.c_str(), line.c_str());
    }
    return true;
}

// Sets the terminal-wide values, which is why the AID is empty. Parameters that are missing or
// empty are left unset in the load.
bool load_data_termparams(o_txn_t *txn, QD_load_t *load, const char *text) {
    Q_hash_dict_t *d = o_dict_deserialize(text);
    if (d == nullptr) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Invalid termparams data");
        return false;
    }
    for (const MapRow &m : termparams_map) {
        const char *v = Q_hash_dict_get(d, m.key);
        if (!Q_str_isempty(v)) {
            QD_load_set_emvfield(load, "", m.field, v, false);
        }
    }
    const char *caps = Q_hash_dict_get_def(d, "addltermcaps", "");
    // At least two characters are needed to make up the first byte of the hex string.
    if (strlen(caps) > 1) {
        char byte[3] = {caps[0], caps[1], '\0'};
        // Bit 0x10 of the first byte of the EMV additional terminal capabilities stands for
        // cashback. A value starting with "F0" gives 0xF0 & 0x10 = 0x10 and sets the flag; one
        // starting with "60" gives 0 and leaves it as it was. Characters that are not hex digits
        // parse as 0.
        if ((strtoul(byte, nullptr, 16) & 0x10) != 0) {
            txn->emv_cashback = true;
        }
    }
    Q_hash_dict_destroy(d);
    return true;
}

// The stored text is the bare code, so there is nothing to parse and no way to fail. An empty text
// does not get this far, as load_data skips it.
bool load_data_industry(o_txn_t *, QD_load_t *load, const char *text) {
    QD_load_set_emvfield(load, "", 28, text, false);
    return true;
}

/* ---- builders ---- */

Q_state_machine_t *o_create_state_machine_device_set_ld_pull(void) {
    Q_state_machine_t *sm =
        machine("Process device loading data - Pull", SetLdPull::name, Q_SM_FLAG_FLOW, O_STAGE_DEVICELOAD);
    add_sub(sm, SetLdPull::CheckLoas, O_STAGE_DEVICELOAD, "Checking LOAs", o_create_state_machine_db_query(),
            pl_pre_pull);
    add(sm, SetLdPull::BuildCapksRequest, O_STAGE_DEVICELOAD, "Requesting CAPKs", pl_capks);
    add_sub(sm, SetLdPull::SendCapksRequest, O_STAGE_DEVICELOAD, "Requesting CAPKs",
            o_create_state_machine_quorvan_aside());
    add(sm, SetLdPull::ReadCapks, O_STAGE_DEVICELOAD, "Processing CAPKs", pl_capks_got);
    add(sm, SetLdPull::BuildCardParamsRequest, O_STAGE_DEVICELOAD, "Requesting card parameters",
        pl_cardparams);
    add_sub(sm, SetLdPull::SendCardParamsRequest, O_STAGE_DEVICELOAD, "Requesting card parameters",
            o_create_state_machine_quorvan_aside());
    add(sm, SetLdPull::ReadCardParams, O_STAGE_DEVICELOAD, "Processing card parameters", pl_cardparams_got);
    add(sm, SetLdPull::BuildTermParamsRequest, O_STAGE_DEVICELOAD, "Requesting terminal parameters",
        pl_termparams);
    add_sub(sm, SetLdPull::SendTermParamsRequest, O_STAGE_DEVICELOAD, "Requesting terminal parameters",
            o_create_state_machine_quorvan_aside());
    add(sm, SetLdPull::ReadTermParams, O_STAGE_DEVICELOAD, "Processing terminal parameters",
        pl_termparams_got);
    add(sm, SetLdPull::ReadIndustry, O_STAGE_DEVICELOAD, "Processing industry", pl_industry);
    // This is where the pulled data reaches the tables. A pull that stops at an earlier state
    // leaves the stored rows as they were, and sl_post_pull counts on that when it falls back to
    // them.
    add_sub(sm, SetLdPull::SaveLoadInfo, "Saving loading information", o_create_state_machine_db_query(),
            pl_pre_store);
    return sm;
}

Q_state_machine_t *o_create_state_machine_device_set_ld_load(void) {
    Q_state_machine_t *sm =
        machine("Process device loading data - Load", SetLdLoad::name, Q_SM_FLAG_FLOW, O_STAGE_DEVICELOAD);
    add_sub(sm, SetLdLoad::ReadLoadData, O_STAGE_DEVICELOAD, "Reading device loading data",
            o_create_state_machine_db_query(), ld_pre_read);
    add(sm, SetLdLoad::SetLoadData, O_STAGE_DEVICELOAD, "Setting device loading data", ld_set);
    // Has to stand between starting the operation and reading its result, since ld_set returns
    // before the device is done.
    add(sm, SetLdLoad::AwaitSet, O_STAGE_DEVICELOAD, "Setting device loading data", wait_device);
    add(sm, SetLdLoad::ReadSet, O_STAGE_DEVICELOAD, "Setting device loading data", ld_set_result);
    return sm;
}

Q_state_machine_t *o_create_state_machine_device_set_ld(void) {
    Q_state_machine_t *sm =
        machine("Process device loading data", SetLd::name, Q_SM_FLAG_FLOW, O_STAGE_DEVICELOAD);
    // The order of the states is the default path: Start, CheckStored, Pull, Load. The handlers
    // only ever jump forward, and each successful path ends in Load.
    add(sm, SetLd::Start, O_STAGE_DEVICELOAD, "Process device loading data", sl_start);
    add_sub(sm, SetLd::CheckStored, O_STAGE_DEVICELOAD, "Process device loading data",
            o_create_state_machine_db_query(), sl_pre_check, sl_post_check);
    add_sub(sm, SetLd::Pull, O_STAGE_DEVICELOAD, "Process device loading data",
            o_create_state_machine_device_set_ld_pull(), nullptr, sl_post_pull);
    // Load reads the data back from the database even right after a pull, so freshly pulled and
    // long-stored data go through the same code.
    add_sub(sm, SetLd::Load, O_STAGE_DEVICELOAD, "Process device loading data",
            o_create_state_machine_device_set_ld_load());
    return sm;
}
