// "Map TTID": a caller names an earlier transaction by the payment server's
// id ("ttid") or by the local id of a standin ("O" and digits, "o_ttid").
// A local id whose transaction was uploaded becomes the server's id, and
// the action is rewritten so that the dispatcher picks the flow that can
// reach it: for uploaded transactions a passthrough to the server (an update
// or void goes as it is; another request with a MAC when the server says
// the card needs one), the local update or void for ones still waiting.
#include "flows/flow_util.h"
#include "flows/flows.h"

#include "comm/comm_quorvan.h"
#include "core/stored_trans.h"

#include <corlane/text.h>

#include <string>

namespace {

#define MAP_TTID_STATES(S)                                                                                   \
    S(CheckTtid, 1)                                                                                          \
    S(ValidateOttid, 2)                                                                                      \
    S(MapTtid, 3)                                                                                            \
    S(CheckUpdate, 4)                                                                                        \
    S(CheckReversal, 5)                                                                                      \
    S(CheckNeedsMac, 6)                                                                                      \
    S(SendRequest, 7)                                                                                        \
    S(ProcessResponse, 8)                                                                                    \
    S(CheckFieldEdit, 9)                                                                                     \
    S(CheckLocalReversal, 10)
Q_SM_STATES(MapTtid, MAP_TTID_STATES)
#undef MAP_TTID_STATES

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::req_set;
using ordanel::flow::resp;
using ordanel::flow::tlog;
using ordanel::flow::X;

const char *get(o_txn_t *txn, const char *key) {
    return Q_hash_dict_get(txn->request, key);
}

bool is_local(const char *v) {
    return !Q_str_isempty(v) && (v[0] == 'O' || v[0] == 'o');
}

bool req_is(o_txn_t *txn, const char *key, std::initializer_list<const char *> words) {
    const char *v = get(txn, key);
    for (const char *w : words)
        if (Q_str_caseeq(v, w))
            return true;
    return false;
}

void move_key(o_txn_t *txn, const char *from, const char *to) {
    std::string v = get(txn, from);
    Q_hash_dict_remove(txn->request, from);
    Q_hash_dict_insert(txn->request, to, v.c_str());
}

// 1
int st_checking(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    const char *ttid = get(txn, "ttid");
    if (is_local(ttid)) {
        move_key(txn, "ttid", "o_ttid");
    }
    const char *o_ttid = get(txn, "o_ttid");
    if (!Q_str_isempty(o_ttid) && !is_local(o_ttid)) {
        move_key(txn, "o_ttid", "ttid");
    }
    bool server = !Q_str_isempty(get(txn, "ttid"));
    bool local = !Q_str_isempty(get(txn, "o_ttid"));
    if (!server && !local)
        return Q_SM_DONE;
    if (txn->action == O_ACTION_PASSTHROUGH && server) {
        Q_hash_dict_remove(txn->request, "o_ttid");
        return Q_SM_DONE;
    }
    *next = local ? MapTtid::ValidateOttid : MapTtid::CheckUpdate;
    return Q_SM_NEXT;
}

// 2
bool pre_validate(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = validate_ttid;
    return true;
}

int post_validate(void *, int, uint64_t *) {
    return Q_SM_NEXT;
}

// 3
bool pre_flip(void *data, int *, uint64_t *) {
    X(data)->db_check_cb = flip_resp_ttid;
    return true;
}

int post_flip(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status == Q_SM_ERROR)
        return status;
    const char *flipped = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "flipped") : nullptr;
    if (!Q_str_caseeq(flipped, "true")) {
        *next = MapTtid::CheckFieldEdit;
        return Q_SM_NEXT;
    }
    std::string mapped = Q_hash_dict_get_def(txn->db_out, "ttid", "");
    const char *local = get(txn, "o_ttid");
    tlog(O_LOG_INFO, txn, "%s ttid %s mapped to ttid %s", "Ordanel", local != nullptr ? local : "",
         mapped.c_str());
    Q_hash_dict_insert(txn->request, "ttid", mapped.c_str());
    Q_hash_dict_remove(txn->request, "o_ttid");
    *next = MapTtid::CheckUpdate;
    return Q_SM_NEXT;
}

// 4
int st_is_update(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->stored_action != O_STORED_UPDATE)
        return Q_SM_NEXT;
    txn->action = O_ACTION_PASSTHROUGH;
    // A completion keeps its own action; any other change of an uploaded
    // transaction is the server's field edit.
    if (!req_is(txn, "action", {"force", "preauthcomplete"}) &&
        !req_is(txn, "action_trans", {"force", "preauthcomplete"})) {
        Q_hash_dict_insert(txn->request, "action", "admin");
        Q_hash_dict_insert(txn->request, "admin", "fieldedit");
        Q_hash_dict_remove(txn->request, "action_trans");
    }
    // Straight to the server: a change of an uploaded transaction never
    // needs the terminal.
    return Q_SM_DONE;
}

// 5
int st_is_reversal(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->stored_action != O_STORED_VOID)
        return Q_SM_NEXT;
    txn->action = O_ACTION_PASSTHROUGH;
    Q_hash_dict_insert(txn->request, "action", "reversal");
    return Q_SM_DONE;
}

// 6
int st_needs_mac(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->action != O_ACTION_PASSTHROUGH)
        return Q_SM_DONE;
    // Every transaction carries a merchant record, but only one whose card
    // parameters were loaded (the request check loads them, the stored
    // flows' password check does not) can tell that the merchant never
    // MACs.  Without them the server is asked.
    const o_merchinfo *mi = txn->merchinfo;
    bool loaded = mi != nullptr && mi->card_types != 0;
    if (loaded && (mi->features & (O_MERCH_FEATURE_INTERAC_MAC | O_MERCH_FEATURE_INTERAC_DUKPT)) == 0)
        return Q_SM_DONE;
    if (!o_quorvan_could_mac_trantype(txn))
        return Q_SM_DONE;
    Q_hash_dict_destroy(txn->quorvan_request);
    txn->quorvan_request = nullptr;
    req_set(txn, "action", "cardtype");
    req_set(txn, "ttid", get(txn, "ttid"));
    return Q_SM_NEXT;
}

// 8
int st_processing(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (Q_str_istrue(resp(txn, "mac_required"))) {
        txn->action = O_ACTION_PASSTHROUGHMAC;
        txn->flags = O_FLAG_DEVICEONLY;
    }
    // Either way the mapping is finished: what follows is for local ids.
    return Q_SM_DONE;
}

// 9
int st_is_field_edit(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    bool admin_edit = req_is(txn, "action", {"admin"}) && req_is(txn, "admin", {"fieldedit"});
    if (admin_edit || req_is(txn, "action", {"adjust", "force", "preauthcomplete"})) {
        if (!req_is(txn, "admin", {"fieldedit"}))
            Q_hash_dict_remove(txn->request, "action");
    } else if (req_is(txn, "action_trans", {"adjust", "force", "preauthcomplete"}) ||
               req_is(txn, "action_admin", {"fieldedit"})) {
        if (!req_is(txn, "action_admin", {"fieldedit"})) {
            Q_hash_dict_remove(txn->request, "action_trans");
            Q_hash_dict_remove(txn->request, "action_admin");
        }
    } else {
        return Q_SM_NEXT;
    }
    txn->action = O_ACTION_STANDIN;
    txn->stored_action = O_STORED_UPDATE;
    return Q_SM_DONE;
}

// 10
int st_is_local_reversal(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (req_is(txn, "action", {"reversal", "void"})) {
        Q_hash_dict_remove(txn->request, "action");
    } else if (req_is(txn, "action_trans", {"reversal", "void"})) {
        Q_hash_dict_remove(txn->request, "action_trans");
    } else {
        return Q_SM_NEXT;
    }
    txn->action = O_ACTION_STANDIN;
    txn->stored_action = O_STORED_VOID;
    return Q_SM_DONE;
}

} // namespace

Q_sql_error_t validate_ttid(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    int code = txn->result_code;
    Q_sql_error_t rc = stored_trans_verify_o_ttid(sqltrans, txn, nullptr, true, err, errlen);
    if (!Q_sql_error_is_error(rc))
        return rc;
    // Not uploaded (or unreadable): the waiting transactions are asked next,
    // and the first answer's refusal is not theirs.
    txn->result_code = code;
    if (txn->result != nullptr)
        Q_hash_dict_remove(txn->result, "verbiage");
    if (err != nullptr && errlen > 0)
        err[0] = '\0';
    return stored_trans_verify_o_ttid(sqltrans, txn, nullptr, false, err, errlen);
}

bool flip_resp_ttid(o_txn_t *txn) {
    Q_hash_dict_t *out = ordanel::flow::out(txn);
    Q_hash_dict_insert(out, "flipped", "false");
    const char *local = get(txn, "o_ttid");
    int64_t id = 0;
    if (Q_str_isempty(local) || !Q_str_to_int64(local + 1, &id))
        return true;
    ordanel::sql::Stmt st = ordanel::sql::stmt(
        "SELECT \"ttid\" FROM \"stored_response_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(st.get(), id);
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, st.get())))
        return true;
    int64_t server = 0;
    if (Q_sql_stmt_fetch(st.get()))
        Q_sql_stmt_result_get_int64(st.get(), 0, &server);
    // A response made here has no server transaction: it stays local.
    if (stored_ttid_is_server(server)) {
        Q_hash_dict_insert(out, "flipped", "true");
        Q_hash_dict_insert_fmt(out, "ttid", "%lld", static_cast<long long>(server));
    }
    return true;
}

Q_state_machine_t *o_create_state_machine_map_ttid(void) {
    Q_state_machine_t *sm = machine("Map TTID", MapTtid::name, Q_SM_FLAG_FLOW);
    add(sm, MapTtid::CheckTtid, "Checking for TTID", st_checking);
    add_sub(sm, MapTtid::ValidateOttid, "Determining OTTID validity", o_create_state_machine_db_query(),
            pre_validate, post_validate);
    add_sub(sm, MapTtid::MapTtid, "Determining TTID mapping", o_create_state_machine_db_query(), pre_flip,
            post_flip);
    add(sm, MapTtid::CheckUpdate, "Checking if TTID is update", st_is_update);
    add(sm, MapTtid::CheckReversal, "Checking if TTID is reversal", st_is_reversal);
    add(sm, MapTtid::CheckNeedsMac, "Checking if TTID needs MACing", st_needs_mac);
    add_sub(sm, MapTtid::SendRequest, "Sending data", o_create_state_machine_quorvan_aside());
    add(sm, MapTtid::ProcessResponse, "Processing response", st_processing);
    add(sm, MapTtid::CheckFieldEdit, "Checking if OTTID is field edit", st_is_field_edit);
    add(sm, MapTtid::CheckLocalReversal, "Checking if OTTID is reversal", st_is_local_reversal);
    return sm;
}
