// BIN ranges: the payment server's account ranges ("binranges", refreshed
// daily) and purchase-card level ranges ("pcbinranges", weekly), kept per
// payment server in table "qcommand" and parsed once into the service-wide
// global_binrange that card typing reads.
//
// "Payment Server bin ranges" runs early in every request: it pulls each
// table when its stored copy is due and rebuilds the in-memory copy when
// something new was stored or none is loaded yet.  Only an answer the server
// calls a success and that holds ranges is stored: a failed or timed-out
// pull keeps the stored copy and its due time, so the next request tries
// again and card typing keeps what it had.  A reply whose ranges do not
// parse counts as a failed pull.  A stored text that does not parse leaves
// the table in memory as it was.
//
// Locks: every look at global_binrange takes the read lock; the parse runs
// without any lock and only the swap of the pointer takes the write lock.
#include "flows/flows.h"

#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/shared.h"
#include "core/sql_util.h"
#include "flows/flow_util.h"

#include <corlane/clock.h>
#include <corlane/text.h>

#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

#define BIN_RANGES_LOAD_STATES(S) S(LoadRanges, 2)
Q_SM_STATES(BinRangesLoad, BIN_RANGES_LOAD_STATES)
#undef BIN_RANGES_LOAD_STATES

#define BIN_RANGES_STATES(S)                                                                                 \
    S(CheckBinStatus, 1)                                                                                     \
    S(BuildBinRequest, 2)                                                                                    \
    S(SendBinRequest, 3)                                                                                     \
    S(ReadBinRanges, 4)                                                                                      \
    S(SaveBinRanges, 5)                                                                                      \
    S(CheckPcBinStatus, 6)                                                                                   \
    S(BuildPcBinRequest, 7)                                                                                  \
    S(SendPcBinRequest, 8)                                                                                   \
    S(ReadPcBinRanges, 9)                                                                                    \
    S(SavePcBinRanges, 10)                                                                                   \
    S(LoadBinRanges, 16)                                                                                     \
    S(LoadInfo, 17)
Q_SM_STATES(BinRanges, BIN_RANGES_STATES)
#undef BIN_RANGES_STATES

} // namespace

using namespace ordanel::flow;
using ordanel::sql::seterr;
using ordanel::sql::stmt;

namespace {

bool table_loaded() {
    std::shared_lock lock(global_binrange_lock);
    return global_binrange != nullptr;
}

bool check_command_expire(o_txn_t *txn, const char *command) {
    auto s = stmt("SELECT \"next_pull_ts\" FROM \"qcommand\" WHERE \"quorvanid\" = ? AND \"command\" = ?");
    Q_sql_stmt_bind_int16(s.get(), db_quorvanid.load());
    Q_sql_stmt_bind_text(s.get(), command);
    return check_due(txn, s.get());
}

Q_sql_error_t store(Q_sql_trans_t *sqltrans, o_txn_t *txn, const char *command, uint64_t min, uint64_t max,
                    char *err, size_t errlen) {
    int64_t next = o_gen_rand_time(min, max);
    const char *data = Q_hash_dict_get_def(params(txn), "range_data", "");
    auto sel = stmt("SELECT \"command\" FROM \"qcommand\" WHERE \"quorvanid\" = ? AND \"command\" = ?");
    Q_sql_stmt_bind_int16(sel.get(), db_quorvanid.load());
    Q_sql_stmt_bind_text(sel.get(), command);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, sel.get());
    if (Q_sql_error_is_error(rc)) {
        if (err != nullptr && errlen != 0 && err[0] == '\0') {
            seterr(err, errlen, "Failed to read bin ranges");
        }
        return rc;
    }
    bool found = Q_sql_stmt_fetch(sel.get());
    auto w =
        stmt(found ? "UPDATE \"qcommand\" SET \"data\" = ?, \"next_pull_ts\" = ? WHERE \"quorvanid\" = ? "
                     "AND \"command\" = ?"
                   : "INSERT INTO \"qcommand\" (\"data\", \"next_pull_ts\", \"quorvanid\", \"command\") "
                     "VALUES (?, ?, ?, ?)");
    Q_sql_stmt_bind_text(w.get(), data);
    Q_sql_stmt_bind_int64(w.get(), next);
    Q_sql_stmt_bind_int16(w.get(), db_quorvanid.load());
    Q_sql_stmt_bind_text(w.get(), command);
    rc = Q_sql_trans_execute(sqltrans, w.get());
    if (Q_sql_error_is_error(rc) && err != nullptr && errlen != 0 && err[0] == '\0') {
        seterr(err, errlen, "Failed to %s bin ranges", found ? "update" : "insert");
    }
    return rc;
}

// The reply holds ranges the server calls good and that parse as the table
// of its kind (account ranges, or PC-level ones).  Text that does not parse
// is not stored: the stored copy is what a new process (or a rebuild after a
// configuration change) loads, and it must stay loadable.
bool good_reply(o_txn_t *txn, bool pclevel) {
    if (txn->quorvan_status != O_QUORVAN_STATUS_SUCCESS || txn->quorvan_raw.empty()) {
        return false;
    }
    const char *raw = txn->quorvan_raw.c_str();
    char err[256] = "";
    QC_binranges_t *t = nullptr;
    int rc =
        QC_binranges_create(&t, pclevel ? nullptr : raw, pclevel ? raw : nullptr, nullptr, err, sizeof err);
    QC_binranges_destroy(t);
    if (rc != QC_OK) {
        tlog(O_LOG_WARN, txn, "%s from the Payment Server do not parse: %s",
             pclevel ? "PC BIN ranges" : "BIN ranges", err);
        return false;
    }
    return true;
}

/* ---- "Payment Server bin ranges" ---- */

bool pre_check_bin(void *data, int *, uint64_t *) {
    X(data)->db_check_cb = binrange_check_expire_bin;
    return true;
}

int post_check_bin(void *data, int, uint64_t *next) {
    o_txn_t *txn = X(data);
    *next = BinRanges::CheckPcBinStatus;
    if (Q_str_istrue(Q_hash_dict_get(out(txn), "expired"))) {
        txn->binranges_reload = true;
        *next = BinRanges::BuildBinRequest;
    } else if (!table_loaded()) {
        txn->binranges_reload = true;
        *next = BinRanges::LoadBinRanges;
    }
    return Q_SM_NEXT;
}

int st_req_bin(void *data, uint64_t *) {
    req_set(X(data), "action", "termload");
    req_set(X(data), "termload", "binranges");
    return Q_SM_NEXT;
}

int st_proc_bin(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (good_reply(txn, false)) {
        Q_hash_dict_insert(params(txn), "range_data", txn->quorvan_raw.c_str());
        return Q_SM_NEXT;
    }
    if (table_loaded()) {
        txn->binranges_reload = false;
        *next = BinRanges::CheckPcBinStatus;
    } else {
        tlog(O_LOG_WARN, txn, "Failed to receive BIN ranges");
        txn->binranges_reload = true;
        *next = BinRanges::LoadBinRanges;
    }
    return Q_SM_NEXT;
}

bool pre_store_bin(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = store_binranges_bin;
    return true;
}

bool pre_check_pcbin(void *data, int *, uint64_t *) {
    X(data)->db_check_cb = binrange_check_expire_pcbin;
    return true;
}

int post_check_pcbin(void *data, int, uint64_t *next) {
    *next = Q_str_istrue(Q_hash_dict_get(out(X(data)), "expired")) ? BinRanges::BuildPcBinRequest
                                                                   : BinRanges::LoadBinRanges;
    return Q_SM_NEXT;
}

int st_req_pcbin(void *data, uint64_t *) {
    req_set(X(data), "action", "termload");
    req_set(X(data), "termload", "pcbinranges");
    return Q_SM_NEXT;
}

int st_proc_pcbin(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (!good_reply(txn, true)) {
        // The stored table and its due time stay; the in-memory copy is
        // rebuilt only if the account ranges changed.
        tlog(O_LOG_WARN, txn, "Failed to receive PC BIN ranges; the stored copy stays in use");
        *next = BinRanges::LoadBinRanges;
        return Q_SM_NEXT;
    }
    Q_hash_dict_insert(params(txn), "range_data", txn->quorvan_raw.c_str());
    return Q_SM_NEXT;
}

bool pre_store_pcbin(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = store_binranges_pcbin;
    return true;
}

int post_store_pcbin(void *data, int sub_status, uint64_t *) {
    if (sub_status == Q_SM_DONE) {
        X(data)->binranges_reload = true;
    }
    return sub_status == Q_SM_DONE ? Q_SM_NEXT : sub_status;
}

bool pre_load(void *data, int *status, uint64_t *) {
    *status = Q_SM_NEXT;
    return X(data)->binranges_reload || !table_loaded();
}

int post_load(void *data, int, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!table_loaded()) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Failed to receive BIN ranges");
        tlog(O_LOG_WARN, txn, "Global bin range is not loaded!");
        o_txn_set_standin_initalize_failure(txn);
    }
    return Q_SM_NEXT;
}

int st_loading_info(void *data, uint64_t *) {
    if (!table_loaded()) {
        tlog(O_LOG_WARN, X(data), "Global bin range is not loaded!");
    }
    return Q_SM_NEXT;
}

/* ---- "Payment Server bin ranges - Load" ---- */

bool pre_load_ranges(void *data, int *, uint64_t *) {
    X(data)->db_check_cb = load_binranges;
    return true;
}

int post_load_ranges(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status != Q_SM_DONE) {
        tlog(O_LOG_WARN, txn, "Failed to load global bin range: DB pull failed");
        return Q_SM_DONE;
    }
    const char *bins = Q_hash_dict_get(out(txn), "binranges");
    const char *pcbins = Q_hash_dict_get(out(txn), "pcbinranges");
    char err[256] = "";
    QC_binranges_t *fresh = nullptr;
    if (Q_str_isempty(bins)) {
        // An empty table would pass for a loaded one and type no card.
        snprintf(err, sizeof err, "%s", "no bin ranges stored");
    } else if (QC_binranges_create(&fresh, bins, pcbins, nullptr, err, sizeof err) != QC_OK) {
        QC_binranges_destroy(fresh);
        fresh = nullptr;
    }
    if (fresh == nullptr) {
        tlog(O_LOG_WARN, txn, "Failed to load global bin range: %s", err);
        return Q_SM_NEXT;
    }
    QC_binranges_t *old = nullptr;
    {
        std::unique_lock lock(global_binrange_lock);
        old = global_binrange;
        global_binrange = fresh;
    }
    QC_binranges_destroy(old);
    return Q_SM_NEXT;
}

} // namespace

bool binrange_check_expire_bin(o_txn_t *txn) {
    return check_command_expire(txn, "binranges");
}

bool binrange_check_expire_pcbin(o_txn_t *txn) {
    return check_command_expire(txn, "pcbinranges");
}

bool load_binranges(o_txn_t *txn) {
    for (const char *command : {"binranges", "pcbinranges"}) {
        auto s = stmt("SELECT \"data\" FROM \"qcommand\" WHERE \"quorvanid\" = ? AND \"command\" = ?");
        Q_sql_stmt_bind_int16(s.get(), db_quorvanid.load());
        Q_sql_stmt_bind_text(s.get(), command);
        if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, s.get()))) {
            continue;
        }
        if (Q_sql_stmt_fetch(s.get())) {
            const char *v = Q_sql_stmt_result_get_text(s.get(), 0);
            Q_hash_dict_insert(out(txn), command, v != nullptr ? v : "");
        }
    }
    return true;
}

Q_sql_error_t store_binranges_bin(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    return store(sqltrans, txn, "binranges", 86400, 100800, err, errlen);
}

Q_sql_error_t store_binranges_pcbin(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    return store(sqltrans, txn, "pcbinranges", 604800, 705600, err, errlen);
}

Q_state_machine_t *o_create_state_machine_binranges_load(void) {
    Q_state_machine_t *sm = machine("Payment Server bin ranges - Load", BinRangesLoad::name, Q_SM_FLAG_FLOW);
    add_sub(sm, BinRangesLoad::LoadRanges, "Loading bin range information", o_create_state_machine_db_query(),
            pre_load_ranges, post_load_ranges);
    return sm;
}

Q_state_machine_t *o_create_state_machine_binranges(void) {
    Q_state_machine_t *sm = machine("Payment Server bin ranges", BinRanges::name, Q_SM_FLAG_FLOW);
    add_sub(sm, BinRanges::CheckBinStatus, "Checking the Payment Server bin range status",
            o_create_state_machine_db_query(), pre_check_bin, post_check_bin);
    add(sm, BinRanges::BuildBinRequest, "Requesting bin ranges from the Payment Server", st_req_bin);
    add_sub(sm, BinRanges::SendBinRequest, "Sending request for bin ranges to the Payment Server",
            o_create_state_machine_quorvan_aside(), nullptr, post_next);
    add(sm, BinRanges::ReadBinRanges, "Processing bin ranges", st_proc_bin);
    add_sub(sm, BinRanges::SaveBinRanges, "Saving bin ranges", o_create_state_machine_db_query(),
            pre_store_bin);
    add_sub(sm, BinRanges::CheckPcBinStatus, "Checking the Payment Server pc bin range status",
            o_create_state_machine_db_query(), pre_check_pcbin, post_check_pcbin);
    add(sm, BinRanges::BuildPcBinRequest, "Requesting pc bin ranges from the Payment Server", st_req_pcbin);
    add_sub(sm, BinRanges::SendPcBinRequest, "Sending request for pc bin ranges to the Payment Server",
            o_create_state_machine_quorvan_aside(), nullptr, post_next);
    add(sm, BinRanges::ReadPcBinRanges, "Processing pc bin ranges", st_proc_pcbin);
    add_sub(sm, BinRanges::SavePcBinRanges, "Saving pc bin ranges", o_create_state_machine_db_query(),
            pre_store_pcbin, post_store_pcbin);
    add_sub(sm, BinRanges::LoadBinRanges, "Loading bin ranges", o_create_state_machine_binranges_load(),
            pre_load, post_load);
    add(sm, BinRanges::LoadInfo, "Loading bin range information", st_loading_info);
    return sm;
}
