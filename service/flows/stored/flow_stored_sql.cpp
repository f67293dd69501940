// The database steps behind the stored-transaction actions: lists, the
// activity report, totals, stored responses, and updates and voids of
// transactions still waiting for the upload.
#include "flows/stored/flow_stored.h"

#include "core/logging.h"
#include "core/sql_util.h"
#include "core/stored_money.h"
#include "core/stored_trans.h"
#include "core/txn_money.h"
#include "flows/standin/flow_upload.h"

#include <corlane/clock.h>
#include <corlane/table.h>
#include <corlane/text.h>
#include <corlane/time.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ordanel::sql::Stmt;
using ordanel::sql::stmt;

// Dict frees its dictionary at scope end, so the steps below can return early on a database error
// without leaking the pairs gathered so far.
struct DictFree {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using Dict = std::unique_ptr<Q_hash_dict_t, DictFree>;

struct TableFree {
    void operator()(Q_table_t *t) const { Q_table_destroy(t); }
};

// Keeps the first message: it writes only while err is still empty. An inner helper's precise text
// therefore survives the general one a caller's fail() adds later. The buffer must come in with
// its first byte set, or the emptiness test reads garbage.
void put_err(char *err, size_t errlen, const char *msg) {
    if (err != nullptr && errlen > 0 && err[0] == '\0')
        snprintf(err, errlen, "%s", msg);
}

// Creates db_out on first use and hands back the same dictionary afterwards, so several steps can
// add pairs to one answer. Keys ignore case, and inserting a name again replaces its value. The
// dictionary belongs to txn, so callers must not free it.
Q_hash_dict_t *out(o_txn_t *txn) {
    if (txn->db_out == nullptr)
        txn->db_out = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    return txn->db_out;
}

// Folds an empty parameter into an absent one. Callers test for nullptr alone, and a filter sent
// with no value is simply not applied.
const char *req(o_txn_t *txn, const char *key) {
    const char *v = Q_hash_dict_get(txn->request, key);
    return Q_str_isempty(v) ? nullptr : v;
}

// Text form of a local id: 42 becomes "O42". The longest int64 takes 20 characters, so with the
// prefix and the terminator 32 bytes are enough.
std::string local_id(int64_t id) {
    char buf[32];
    snprintf(buf, sizeof buf, "O%" PRId64, id);
    return buf;
}

/* Rows gathered per stored id, in the order the query gave the ids. */
class Groups {
  public:
    // Finds or makes the row of an id; fresh tells the caller to fill in the pairs that belong to
    // the whole transaction, once. Joined rows with ids 7, 3, 7 give row 0, row 1, then row 0
    // again with fresh false. The pointer stays good while the vector grows, since growth moves
    // the owning pointers and not the dictionaries.
    Q_hash_dict_t *get(int64_t id, bool *fresh) {
        auto it = index_.find(id);
        *fresh = it == index_.end();
        if (!*fresh)
            return rows_[it->second].get();
        // The size before the append is the position of the row about to be added, so this line
        // has to come before the emplace_back.
        index_.emplace(id, rows_.size());
        rows_.emplace_back(Q_hash_dict_create(32, 75, Q_DICT_NOCASE));
        return rows_.back().get();
    }
    /* The id's row, or nullptr: none is made. */
    Q_hash_dict_t *find(int64_t id) {
        auto it = index_.find(id);
        return it == index_.end() ? nullptr : rows_[it->second].get();
    }
    // Rows stand in order of first appearance, not of id, which is how an ORDER BY in the query
    // carries through to the CSV.
    const std::vector<Dict> &rows() const { return rows_; }

  private:
    // Holds positions in rows_. They stay right because rows are added at the end and none is ever
    // removed or moved.
    std::map<int64_t, size_t> index_;
    std::vector<Dict> rows_;
};

// One CSV column: its heading, the key tried first and the key tried when that gives nothing. A
// nullptr means there is no such key, so a column may rest on either one alone.
struct Column {
    const char *name;
    const char *first;
    const char *second;
};

// The order here is the order of the CSV columns. "ttid" shows the local id, which
// store_trans_list puts in under that name along with o_timestamp, store_type and the two money
// keys; the other cells come from the stored fields.
const Column list_columns[] = {
    {"ttid", "ttid", nullptr},
    {"proc", nullptr, "o_proc"},
    {"type", "admin", "action"},
    {"entrymode", nullptr, "o_rcpt_entry_mode"},
    {"card", nullptr, "o_cardtype"},
    {"pclevel", nullptr, "o_pclevel"},
    {"account", nullptr, "o_last4"},
    {"amount", "amount", nullptr},
    {"cardholdername", "cardholdername", "o_cardholdername"},
    {"clerkid", "clerkid", nullptr},
    {"comments", "comments", nullptr},
    {"custref", "custref", nullptr},
    {"expdate", "expdate", "o_expdate"},
    {"examount", "examount", nullptr},
    {"cashback", "cashbackamount", nullptr},
    {"ordernum", "ordernum", nullptr},
    {"ptrannum", "ptrannum", nullptr},
    {"stationid", "stationid", nullptr},
    {"tax", "tax", nullptr},
    {"timestamp", nullptr, "o_timestamp"},
    {"store_type", nullptr, "store_type"},
    {"state", nullptr, "o_money_state"},
    {"money", nullptr, "o_money_card"},
};

// stored_ts and uploaded_ts are filled in by store_activity from the two meta tables, while
// standin_ts has to come from a stored pair. An account falls back to the last four digits kept as
// o_last4.
const Column activity_columns[] = {
    {"o_ttid", "o_ttid", nullptr},
    {"ttid", "ttid", nullptr},
    {"standin_timestamp", "standin_ts", nullptr},
    {"stored_timestamp", "stored_ts", nullptr},
    {"uploaded_timestamp", "uploaded_ts", nullptr},
    {"ordernum", "ordernum", nullptr},
    {"account", "account", "o_last4"},
    {"cardtype", "cardtype", "o_cardtype"},
    {"amount", "amount", nullptr},
    {"authamount", "authamount", nullptr},
    {"code", "code", nullptr},
};

// "state" and "money" have no stored pair behind them here: store_resp_list must run put_state on
// every row before the table is written.
const Column response_columns[] = {
    {"o_ttid", "o_ttid", nullptr},       {"ttid", "ttid", nullptr},
    {"timestamp", "timestamp", nullptr}, {"code", "code", nullptr},
    {"verbiage", "verbiage", nullptr},   {"state", nullptr, "o_money_state"},
    {"money", nullptr, "o_money_card"},  {"authamount", "authamount", nullptr},
};

/* The record's state of a stored row or response, and its card, as the
 * listings show them. */
void put_state(Q_hash_dict_t *d, o_stored_state_t state) {
    // Both words derive from the one state, so the state and money columns of a row cannot
    // contradict each other.
    Q_hash_dict_insert(d, "o_money_state", o_stored_state_name(state));
    Q_hash_dict_insert(d, "o_money_card", o_money_card_name(o_stored_card(state)));
}

/* The server ttids of the user's stored responses (of id alone when not 0),
 * by local id: a response is kept under it even when its pairs name none
 * (as rows kept by earlier versions may not). */
Q_sql_error_t meta_ttids(Q_sql_trans_t *sqltrans, int32_t userid, int64_t id,
                         std::map<int64_t, int64_t> *ttids) {
    // An id of 0 stands for all of the user's responses. The map is added to and not cleared, so
    // callers pass an empty one.
    Stmt st =
        stmt(id != 0 ? "SELECT \"o_ttid\", \"ttid\" FROM \"stored_response_meta\" WHERE \"userid\" = ? AND "
                       "\"o_ttid\" = ?"
                     : "SELECT \"o_ttid\", \"ttid\" FROM \"stored_response_meta\" WHERE \"userid\" = ?");
    Q_sql_stmt_bind_int32(st.get(), userid);
    // This test must match the one that chose the SQL text, because the second placeholder exists
    // only in the variant for a single id.
    if (id != 0)
        Q_sql_stmt_bind_int64(st.get(), id);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc))
        return rc;
    while (Q_sql_stmt_fetch(st.get())) {
        int64_t local = 0, server = 0;
        Q_sql_stmt_result_get_int64(st.get(), 0, &local);
        Q_sql_stmt_result_get_int64(st.get(), 1, &server);
        (*ttids)[local] = server;
    }
    return Q_SQL_ERROR_NONE;
}

/* A response's pairs that name no ttid take the one it is kept under, when
 * that is a server's: its record then reads an approval by it. */
void put_kept_ttid(Q_hash_dict_t *d, const std::map<int64_t, int64_t> &ttids, int64_t id) {
    // A ttid among the pairs wins; the kept one only fills a gap. If response 12 is kept under
    // server ttid 5001, an empty or missing "ttid" becomes "5001", while a pair saying 4000 stays
    // 4000. It must therefore run after the pairs are loaded and before the state is read from
    // them.
    auto it = ttids.find(id);
    if (it != ttids.end() && stored_ttid_is_server(it->second) && Q_str_isempty(Q_hash_dict_get(d, "ttid")))
        Q_hash_dict_insert_fmt(d, "ttid", "%" PRId64, it->second);
}

/* The user's stored rows with that mark: a standin whose upload went out
 * unanswered (O_STORED_UNANSWERED_KEY), a tab whose close did
 * (O_TAB_CLOSE_OUT_KEY). */
Q_sql_error_t marked_ids(Q_sql_trans_t *sqltrans, int32_t userid, const char *mark,
                         std::vector<int64_t> *ids) {
    // Only the presence of the mark counts here; its value is not read.
    Stmt st = stmt("SELECT \"o_ttid\" FROM \"stored_trans\" WHERE \"userid\" = ? AND \"key\" = ?");
    Q_sql_stmt_bind_int32(st.get(), userid);
    Q_sql_stmt_bind_text(st.get(), mark);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc))
        return rc;
    while (Q_sql_stmt_fetch(st.get())) {
        int64_t id = 0;
        Q_sql_stmt_result_get_int64(st.get(), 0, &id);
        ids->push_back(id);
    }
    return Q_SQL_ERROR_NONE;
}

/* One header row and a row per gathered id into result_csv; a cell takes
 * the first key's value, or the second key's when that is empty. */
template <size_t N> bool write_table(o_txn_t *txn, const Column (&cols)[N], const Groups &groups) {
    // Turns the gathered groups into the request's CSV result. With no groups the table has its
    // header and no rows, which is still a success. It returns false without setting err, so the
    // caller supplies the message.
    std::unique_ptr<Q_table_t, TableFree> t(Q_table_create());
    if (!t)
        return false;
    for (const Column &c : cols)
        Q_table_add_column(t.get(), c.name);
    for (const Dict &d : groups.rows()) {
        size_t r = Q_table_add_row(t.get());
        // Tries the first key, then the second. For "expdate" that is the plain field and then
        // o_expdate. When both are empty the cell is left unset.
        for (size_t i = 0; i < N; ++i) {
            const char *v = cols[i].first != nullptr ? Q_hash_dict_get(d.get(), cols[i].first) : nullptr;
            if (Q_str_isempty(v) && cols[i].second != nullptr)
                v = Q_hash_dict_get(d.get(), cols[i].second);
            if (!Q_str_isempty(v))
                Q_table_set_at(t.get(), r, i, v);
        }
    }
    char *csv = Q_table_write_csv(t.get(), ',', '"', Q_TABLE_CSV_HEADER);
    if (csv == nullptr)
        return false;
    o_txn_set_result_cvs(txn, 1, csv);
    // The text is this function's to free, and only after the result has been set from it.
    Q_free(csv);
    return true;
}

/* A parameter of one statement, bound in the order it was added. */
struct Bind {
    // kind says which member holds the value: text for TEXT, num for both integer kinds. INT32
    // values are widened into num and cast back in make().
    enum Kind { TEXT, INT32, INT64 } kind;
    std::string text;
    int64_t num;
};

// Builds a statement whose conditions depend on the request. Text and parameters are collected
// side by side, so each "?" passed to sql() needs exactly one text(), int32() or int64() call, in
// the same order. A missed one shifts every later value to the wrong condition.
class Query {
  public:
    // The text goes into the statement as it stands, so it is meant for literals. Values from the
    // request belong in text() or the integer calls, which bind them.
    void sql(const char *text) { sql_ += text; }
    void text(const char *v) { binds_.push_back({Bind::TEXT, v, 0}); }
    void int32(int32_t v) { binds_.push_back({Bind::INT32, "", v}); }
    void int64(int64_t v) { binds_.push_back({Bind::INT64, "", v}); }
    // Prepares the joined text and replays the parameters in the order they were added. It changes
    // nothing in the Query, so another call gives another statement with the same values.
    Stmt make() const {
        Stmt st = stmt(sql_.c_str());
        for (const Bind &b : binds_) {
            if (b.kind == Bind::TEXT)
                Q_sql_stmt_bind_text(st.get(), b.text.c_str());
            else if (b.kind == Bind::INT32)
                Q_sql_stmt_bind_int32(st.get(), static_cast<int32_t>(b.num));
            else
                Q_sql_stmt_bind_int64(st.get(), b.num);
        }
        return st;
    }

  private:
    std::string sql_;
    std::vector<Bind> binds_;
};

// Words for the store_type column. A type not named here gives an empty string, which write_table
// leaves as an empty cell.
const char *store_type_word(int64_t type) {
    switch (type) {
    case O_STORED_TYPE_TXN:
        return "standin auth";
    case O_STORED_TYPE_TAB:
        return "tab";
    case O_STORED_TYPE_PASSTHROUGH:
        return "passthrough";
    case O_STORED_TYPE_QUEUED:
        return "queued auth";
    default:
        return "";
    }
}

/* A request's numeric server id ("ttid") mapped to the local id of its
 * stored response (request "o_ttid"); nothing when it has none.  The id of
 * the responses made here maps to none of them. */
Q_sql_error_t map_server_ttid(Q_sql_trans_t *sqltrans, o_txn_t *txn) {
    // Runs before anything reads "o_ttid", since a match overwrites that parameter. No ttid, one
    // that is not a number, or one that is not a server's is no error: the request's own o_ttid
    // then stands.
    int64_t server = 0;
    const char *ttid = req(txn, "ttid");
    if (ttid == nullptr || !Q_str_to_int64(ttid, &server) || !stored_ttid_is_server(server))
        return Q_SQL_ERROR_NONE;
    Stmt st = stmt("SELECT \"o_ttid\" FROM \"stored_response_meta\" WHERE \"ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(st.get(), server);
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc))
        return rc;
    int64_t local = 0;
    // Without a matching response the request stays unchanged, and the later check of o_ttid
    // decides what the caller is told.
    if (Q_sql_stmt_fetch(st.get()) && Q_sql_stmt_result_get_int64(st.get(), 0, &local))
        Q_hash_dict_insert(txn->request, "o_ttid", local_id(local).c_str());
    return Q_SQL_ERROR_NONE;
}

/* Adds "... AND (s.key = ? AND s.val = ?)" style conditions of the list. */
void key_filters(o_txn_t *txn, Query *q) {
    // Pairs a request parameter with the stored key it is compared to, as the two names can
    // differ: "account" tests o_last4 and "orig_o_id" tests o_id. The conditions use the aliases s
    // and m, so the query they are added to must define both.
    struct Plain {
        const char *param;
        const char *key;
    };
    static const Plain plain[] = {{"type", "action"},       {"examount", "examount"}, {"tax", "tax"},
                                  {"card", "o_cardtype"},   {"pclevel", "o_pclevel"}, {"account", "o_last4"},
                                  {"ordernum", "ordernum"}, {"custref", "custref"},   {"orig_o_id", "o_id"}};
    for (const Plain &p : plain) {
        const char *v = req(txn, p.param);
        if (v == nullptr)
            continue;
        q->sql(" AND (s.\"key\" = ? AND s.\"val\" = ?) ");
        q->text(p.key);
        q->text(v);
    }
    if (const char *v = req(txn, "ptrannum")) {
        int64_t n = 0;
        Q_str_to_int64(v, &n);
        // Bound as a number, not as the request's text, unlike the filters above.
        q->sql(" AND (s.\"key\" = ? AND s.\"val\" = ?) ");
        q->text("ptrannum");
        q->int64(n);
    }
    if (const char *v = req(txn, "amount")) {
        // The amount is tested on the meta row in cents, so "12.34" is compared as 1234. As it
        // does not use the joined field row, it can be combined with one key filter and still
        // match.
        q->sql(" AND m.\"amount\" = ? ");
        q->int64(Q_atofi100(v));
    }
    static const char *const two_way[][2] = {{"expdate", "o_expdate"},
                                             {"cardholdername", "o_cardholdername"}};
    for (const auto &k : two_way) {
        const char *v = req(txn, k[0]);
        if (v == nullptr)
            continue;
        // The outer parentheses are needed: AND binds tighter than OR, so without them the second
        // half would match by itself, past the user and type conditions.
        q->sql(" AND ((s.\"key\" = ? AND s.\"val\" = ?) OR (s.\"key\" = ? AND s.\"val\" = ?)) ");
        q->text(k[0]);
        q->text(v);
        q->text(k[1]);
        q->text(v);
    }
    for (const char *k : {"clerkid", "stationid", "comments"}) {
        const char *v = req(txn, k);
        if (v == nullptr)
            continue;
        // LIKE lets the request send a pattern: "jo%" finds "john", and "_" stands for one
        // character. Without a wildcard the whole value has to match.
        q->sql(" AND (s.\"key\" = ? AND s.\"val\" LIKE ?) ");
        q->text(k);
        q->text(v);
    }
}

// given is false both for a missing parameter and for one that does not parse as a time. The list
// then treats that bound as not sent and reports no error.
int64_t time_param(o_txn_t *txn, const char *key, bool *given) {
    int64_t t = 0;
    const char *v = req(txn, key);
    *given = v != nullptr && Q_time_from_str(v, &t);
    return *given ? t : 0;
}

} // namespace

std::string store_trans_dollars(int64_t cents) {
    // The sign goes first: units and cents apart would print -50 as "0.-50".
    char buf[48] = "$";
    // Writes behind the dollar sign, hence the offset and the size reduced by one. 1234 gives
    // "$12.34", and a negative sum has its minus sign after the dollar sign.
    o_txn_format_cents(cents, buf + 1, sizeof buf - 1);
    return buf;
}

// Builds the query from the request, reads the marks, then folds the joined rows, one per stored
// field, into one group per transaction and writes the groups as CSV.
Q_sql_error_t store_trans_list(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    const bool tab = txn->action == O_ACTION_TAB;
    Query q;
    // The LEFT JOIN keeps a transaction that has no field rows: it comes back once with a NULL key
    // and value, and still shows its id, time and type. Joining on the user as well as the id
    // keeps another user's fields out.
    q.sql(
        "SELECT m.\"o_ttid\", m.\"stored_ts\", s.\"key\", s.\"val\", m.\"type\" FROM \"stored_trans_meta\" m "
        "LEFT JOIN \"stored_trans\" s ON s.\"o_ttid\" = m.\"o_ttid\" AND s.\"userid\" = m.\"userid\" ");
    q.sql(" WHERE m.\"userid\" = ? AND ");
    q.int32(txn->userid);
    if (tab) {
        q.sql(" m.\"type\" = ? ");
        q.int64(O_STORED_TYPE_TAB);
    } else {
        // The parentheses hold the three types together as one condition, so that the user test
        // before them and the filters after them apply to each type.
        q.sql(" (m.\"type\" = ? OR m.\"type\" = ? OR m.\"type\" = ?) ");
        q.int64(O_STORED_TYPE_TXN);
        q.int64(O_STORED_TYPE_PASSTHROUGH);
        q.int64(O_STORED_TYPE_QUEUED);
    }
    if (req(txn, "o_ttid") != nullptr) {
        int code = 0;
        char msg[128] = "";
        q.sql(" AND s.\"o_ttid\" = ? ");
        q.int64(o_txn_get_ottid(txn, &code, msg, sizeof msg));
    }
    bool has_begin = false;
    bool has_end = false;
    int64_t begin = time_param(txn, "bdate", &has_begin);
    int64_t end = time_param(txn, "edate", &has_end);
    // One bound is enough. With bdate alone the range runs up to now, with edate alone it starts
    // at 0, and both ends are included.
    if (has_begin || has_end) {
        if (!has_end)
            end = Q_time();
        if (!has_begin)
            begin = 0;
        q.sql(" AND (m.\"stored_ts\" >= ? AND m.\"stored_ts\" <= ?) ");
        q.int64(begin);
        q.int64(end);
    }
    int64_t ts = 0;
    // A timestamp of 0 or one that is not a number adds no condition. Otherwise the stored time
    // has to match to the second.
    if (const char *v = req(txn, "timestamp"); v != nullptr && Q_str_to_int64(v, &ts) && ts != 0) {
        q.sql(" AND m.\"stored_ts\" = ? ");
        q.int64(ts);
    }
    key_filters(txn, &q);
    // Has to come after the last filter, since nothing can be added to the WHERE clause once this
    // is in the text.
    q.sql(" ORDER BY m.\"stored_ts\" ");

    Stmt st = q.make();
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc)) {
        put_err(err, errlen, "Failed to list stored transactions");
        return rc;
    }
    // The marks are read by a query of their own because a key filter lets only the matching field
    // rows through: a mark looked for among the listed rows would go unseen. Tabs and other
    // transactions carry different marks, hence the choice of key.
    std::vector<int64_t> unanswered;
    Q_sql_error_t urc =
        marked_ids(sqltrans, txn->userid, tab ? O_TAB_CLOSE_OUT_KEY : O_STORED_UNANSWERED_KEY, &unanswered);
    if (Q_sql_error_is_error(urc)) {
        put_err(err, errlen, "Failed to list stored transactions");
        return urc;
    }
    Groups groups;
    while (Q_sql_stmt_fetch(st.get())) {
        int64_t id = 0;
        int64_t stored = 0;
        int64_t type = 0;
        Q_sql_stmt_result_get_int64(st.get(), 0, &id);
        Q_sql_stmt_result_get_int64(st.get(), 1, &stored);
        Q_sql_stmt_result_get_int64(st.get(), 4, &type);
        bool fresh = false;
        Q_hash_dict_t *d = groups.get(id, &fresh);
        // The id, time, type and state repeat on each joined row, so they are set once, when the
        // group is made.
        if (fresh) {
            Q_hash_dict_insert(d, "ttid", local_id(id).c_str());
            Q_hash_dict_insert_fmt(d, "o_timestamp", "%" PRId64, stored);
            if (tab)
                Q_hash_dict_insert(d, "o_action", "tab");
            Q_hash_dict_insert(d, "store_type", store_type_word(type));
            // Within this block out is the flag, and it hides the helper of the same name that
            // gives db_out.
            const bool out = std::find(unanswered.begin(), unanswered.end(), id) != unanswered.end();
            put_state(d, tab ? o_stored_tab_state(out) : o_stored_row_state(out));
        }
        const char *k = Q_sql_stmt_result_get_text(st.get(), 2);
        const char *v = Q_sql_stmt_result_get_text(st.get(), 3);
        // The key is NULL when the LEFT JOIN found no field. Such a row adds nothing beyond the
        // pairs set above.
        if (!Q_str_isempty(k))
            Q_hash_dict_insert(d, k, v != nullptr ? v : "");
    }
    if (!write_table(txn, list_columns, groups)) {
        put_err(err, errlen, "Failed to list stored transactions");
        return Q_SQL_ERROR_USER_FAILURE;
    }
    // The database steps end with USER_SUCCESS, while the inner helpers return NONE to tell their
    // caller to carry on.
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Gathers two sources into one set of groups: approvals still waiting first, then stored
// responses. Both fill the same keys, so one column table serves them, and a waiting row simply
// has no uploaded_ts.
Q_sql_error_t store_activity(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    auto fail = [&](Q_sql_error_t rc) {
        put_err(err, errlen, "Failed to get standin activity");
        return rc;
    };
    Groups groups;
    Stmt waiting =
        stmt("SELECT m.\"o_ttid\", m.\"stored_ts\", s.\"key\", s.\"val\" FROM \"stored_trans_meta\" m "
             "LEFT JOIN \"stored_trans\" s ON s.\"o_ttid\" = m.\"o_ttid\" AND s.\"userid\" = m.\"userid\" "
             "WHERE m.\"userid\" = ? AND \"type\" = ?");
    Q_sql_stmt_bind_int32(waiting.get(), txn->userid);
    // Only standin approvals count as waiting here; tabs, passthroughs and queued transactions are
    // not selected.
    Q_sql_stmt_bind_int64(waiting.get(), O_STORED_TYPE_TXN);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, waiting.get());
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    while (Q_sql_stmt_fetch(waiting.get())) {
        int64_t id = 0;
        int64_t stored = 0;
        Q_sql_stmt_result_get_int64(waiting.get(), 0, &id);
        Q_sql_stmt_result_get_int64(waiting.get(), 1, &stored);
        bool fresh = false;
        Q_hash_dict_t *d = groups.get(id, &fresh);
        if (fresh) {
            Q_hash_dict_insert(d, "o_ttid", local_id(id).c_str());
            Q_hash_dict_insert_fmt(d, "stored_ts", "%" PRId64, stored);
        }
        const char *k = Q_sql_stmt_result_get_text(waiting.get(), 2);
        const char *v = Q_sql_stmt_result_get_text(waiting.get(), 3);
        if (!Q_str_isempty(k))
            Q_hash_dict_insert(d, k, v != nullptr ? v : "");
    }
    // Starts from the meta table, so a response without any pairs still shows with its ids and
    // upload time.
    Stmt done = stmt("SELECT m.\"o_ttid\", m.\"ttid\", m.\"stored_ts\", s.\"key\", s.\"val\" FROM "
                     "\"stored_response_meta\" m LEFT JOIN \"stored_response\" s ON s.\"o_ttid\" = "
                     "m.\"o_ttid\" AND s.\"userid\" = m.\"userid\" WHERE m.\"userid\" = ?");
    Q_sql_stmt_bind_int32(done.get(), txn->userid);
    rc = Q_sql_trans_execute(sqltrans, done.get());
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    while (Q_sql_stmt_fetch(done.get())) {
        int64_t id = 0;
        int64_t server = 0;
        int64_t stored = 0;
        Q_sql_stmt_result_get_int64(done.get(), 0, &id);
        Q_sql_stmt_result_get_int64(done.get(), 1, &server);
        Q_sql_stmt_result_get_int64(done.get(), 2, &stored);
        bool fresh = false;
        Q_hash_dict_t *d = groups.get(id, &fresh);
        // The stored_ts of a response row is when the response was stored, so it is reported as
        // the upload time and not under stored_ts.
        if (fresh) {
            Q_hash_dict_insert(d, "o_ttid", local_id(id).c_str());
            Q_hash_dict_insert_fmt(d, "ttid", "%" PRId64, server);
            Q_hash_dict_insert_fmt(d, "uploaded_ts", "%" PRId64, stored);
        }
        const char *k = Q_sql_stmt_result_get_text(done.get(), 3);
        const char *v = Q_sql_stmt_result_get_text(done.get(), 4);
        if (Q_str_isempty(k))
            continue;
        // Copied into a string so that it can be cut: "123456789" is reported as "6789", and four
        // characters or fewer stay as they are. The key is compared without regard to case, as the
        // dictionary does too.
        std::string val = v != nullptr ? v : "";
        // An account never leaves the report whole.
        if (Q_str_caseeq(k, "account") && val.size() > 4)
            val = val.substr(val.size() - 4);
        Q_hash_dict_insert(d, k, val.c_str());
    }
    if (!write_table(txn, activity_columns, groups))
        return fail(Q_SQL_ERROR_USER_FAILURE);
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Counts what waits from the meta table in one aggregate query. For uploaded responses it has to
// gather the pairs first, since approved, declined or unknown is worked out from several of them
// together.
Q_sql_error_t store_trans_totals(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    auto fail = [&](Q_sql_error_t rc) {
        put_err(err, errlen, "Failed to calculate transaction totals");
        return rc;
    };
    const bool tab = txn->action == O_ACTION_TAB;
    Stmt st =
        stmt(tab ? "SELECT COUNT(*), SUM(\"amount\"), MIN(\"stored_ts\") FROM \"stored_trans_meta\" WHERE "
                   "\"userid\" = ? AND \"type\" = ?"
                 : "SELECT COUNT(*), SUM(\"amount\"), MIN(\"stored_ts\") FROM \"stored_trans_meta\" WHERE "
                   "\"userid\" = ? AND (\"type\" = ? OR \"type\" = ?)");
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    if (tab) {
        Q_sql_stmt_bind_int64(st.get(), O_STORED_TYPE_TAB);
    } else {
        Q_sql_stmt_bind_int64(st.get(), O_STORED_TYPE_TXN);
        Q_sql_stmt_bind_int64(st.get(), O_STORED_TYPE_PASSTHROUGH);
    }
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    // An aggregate query gives one row even when nothing matches, with a count of 0 and NULL for
    // SUM and MIN. The zeros here are the starting values for that case.
    int64_t count = 0;
    int64_t sum = 0;
    int64_t oldest = 0;
    if (Q_sql_stmt_fetch(st.get())) {
        Q_sql_stmt_result_get_int64(st.get(), 0, &count);
        Q_sql_stmt_result_get_int64(st.get(), 1, &sum);
        Q_sql_stmt_result_get_int64(st.get(), 2, &oldest);
    }
    Q_hash_dict_t *o = out(txn);
    Q_hash_dict_insert_fmt(o, "num_trans", "%" PRId64, count);
    Q_hash_dict_insert(o, "total_amount", store_trans_dollars(sum).c_str());
    // With nothing stored there is no oldest time, and "oldest_trans" is left out of the answer.
    if (oldest > 0) {
        Q_tm_t tm;
        char buf[64];
        // A returned length below the buffer size means the text fitted. Otherwise the entry is
        // dropped and not shown cut short.
        if (Q_time_tolocal(oldest, &tm) &&
            Q_time_to_str(&tm, "%m/%d/%Y %H:%M:%S %z", buf, sizeof buf) < sizeof buf)
            Q_hash_dict_insert(o, "oldest_trans", buf);
    }
    // Tabs stop here, so their answer carries none of the uploaded_ keys.
    if (tab)
        return Q_SQL_ERROR_USER_SUCCESS;

    // Each response counted by the record's reading of it (an approval, a
    // DUPL naming the ttid and SUCCESS are charged; one held by no ttid is
    // unknown): an approval counts what the server approved, a partial
    // approval's authamount, not the amount asked for.
    Stmt resp = stmt("SELECT \"o_ttid\", \"key\", \"val\", \"type\" FROM \"stored_response\" WHERE "
                     "\"userid\" = ? AND (LOWER(\"key\") IN ('amount', 'code', 'ttid', 'authamount', "
                     "'o_standin') OR \"key\" = ? OR \"key\" = ?)");
    // Picks the pairs the state and the sums are worked out from. The ordinary names are compared
    // in lower case because they may be stored in any case; the two marks are compared as they are
    // written.
    Q_sql_stmt_bind_int32(resp.get(), txn->userid);
    Q_sql_stmt_bind_text(resp.get(), O_STORED_HELD_KEY);
    Q_sql_stmt_bind_text(resp.get(), O_STORED_UNDO_KEY);
    rc = Q_sql_trans_execute(sqltrans, resp.get());
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    std::map<int64_t, int64_t> kept;
    rc = meta_ttids(sqltrans, txn->userid, 0, &kept);
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    Groups seen;
    while (Q_sql_stmt_fetch(resp.get())) {
        int64_t id = 0;
        // Type 1 is the request copy and type 2 the reply. The query gives no order, and the test
        // below needs none: a reply's value replaces what is there, and a request's value goes in
        // only if the key is still free.
        int64_t type = 0;
        Q_sql_stmt_result_get_int64(resp.get(), 0, &id);
        Q_sql_stmt_result_get_int64(resp.get(), 3, &type);
        const char *k = Q_sql_stmt_result_get_text(resp.get(), 1);
        const char *v = Q_sql_stmt_result_get_text(resp.get(), 2);
        bool fresh = false;
        Q_hash_dict_t *d = seen.get(id, &fresh);
        if (Q_str_isempty(k))
            continue;
        // The reply's pairs win over the request copy's (its amount is the
        // one asked for; the reply echoes it).
        if (type == 2 || !Q_hash_dict_has(d, k))
            Q_hash_dict_insert(d, k, v != nullptr ? v : "");
    }
    // Runs once all pairs are in, because it fills a ttid only where none was stored. find() is
    // used instead of get() so that a meta row with no selected pairs does not become an empty
    // group, which would be counted below.
    for (const auto &kv : kept) {
        if (Q_hash_dict_t *d = seen.find(kv.first))
            put_kept_ttid(d, kept, kv.first);
    }
    int64_t auth_sum = 0, deny_sum = 0, unknown_sum = 0, auth_num = 0, deny_num = 0, unknown_num = 0;
    for (const Dict &d : seen.rows()) {
        // Sums are kept in cents, and a response with no amount pair counts as 0 in them but still
        // adds one to its number.
        const int64_t amount = Q_atofi100(Q_hash_dict_get_def(d.get(), "amount", "0"));
        const char *authamount = Q_hash_dict_get(d.get(), "authamount");
        // A charged response asked for 20.00 with an authamount of 15.00 adds 1500, not 2000.
        // Unknown ones have their own sum, so neither of the other two claims them; any remaining
        // card state counts as declined.
        switch (o_stored_card(o_stored_response_state(d.get()))) {
        case O_MONEY_CARD_CHARGED:
            auth_sum += Q_str_isempty(authamount) ? amount : Q_atofi100(authamount);
            ++auth_num;
            break;
        case O_MONEY_CARD_UNKNOWN:
            unknown_sum += amount;
            ++unknown_num;
            break;
        default:
            deny_sum += amount;
            ++deny_num;
            break;
        }
    }
    Q_hash_dict_insert(o, "uploaded_amount_auth", store_trans_dollars(auth_sum).c_str());
    Q_hash_dict_insert(o, "uploaded_amount_deny", store_trans_dollars(deny_sum).c_str());
    Q_hash_dict_insert_fmt(o, "uploaded_num_auth", "%" PRId64, auth_num);
    Q_hash_dict_insert_fmt(o, "uploaded_num_deny", "%" PRId64, deny_num);
    Q_hash_dict_insert(o, "uploaded_amount_unknown", store_trans_dollars(unknown_sum).c_str());
    Q_hash_dict_insert_fmt(o, "uploaded_num_unknown", "%" PRId64, unknown_num);
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Resolves the id, loads the stored request copy and then the reply, and last adds the state and
// card worked out from both.
Q_sql_error_t get_tran_resp(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    auto fail = [&](Q_sql_error_t rc) {
        put_err(err, errlen, "Failed to pull transaction response");
        return rc;
    };
    // Has to come before the o_ttid check, which then sees the local id found for a server ttid.
    Q_sql_error_t rc = map_server_ttid(sqltrans, txn);
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    int64_t id = 0;
    // The flag asks for a stored response; store_trans_update passes false for a stored
    // transaction. A refusal is returned directly, without the general message of fail().
    rc = stored_trans_verify_o_ttid(sqltrans, txn, &id, true, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    // The request copy is loaded first and overwrites parameters of the same name, so from here on
    // the request no longer holds just what the caller sent. That is why the id is settled before
    // the loop.
    for (int type : {1, 2}) {
        Stmt st =
            stmt("SELECT \"key\", \"val\" FROM \"stored_response\" WHERE \"o_ttid\" = ? AND \"userid\" = ? "
                 "AND \"type\" = ?");
        Q_sql_stmt_bind_int64(st.get(), id);
        Q_sql_stmt_bind_int32(st.get(), txn->userid);
        Q_sql_stmt_bind_int32(st.get(), type);
        rc = Q_sql_trans_execute(sqltrans, st.get());
        if (Q_sql_error_is_error(rc))
            return fail(rc);
        // The request copy goes into the request so that receipts see the
        // transaction as it was sent; the reply is the answer.
        Q_hash_dict_t *into = type == 1 ? txn->request : out(txn);
        size_t n = 0;
        while (Q_sql_stmt_fetch(st.get())) {
            const char *k = Q_sql_stmt_result_get_text(st.get(), 0);
            const char *v = Q_sql_stmt_result_get_text(st.get(), 1);
            if (Q_str_isempty(k))
                continue;
            Q_hash_dict_insert(into, k, v != nullptr ? v : "");
            ++n;
        }
        if (type == 1) {
            // Set after the copied pairs, so that it replaces any o_action among them.
            Q_hash_dict_insert(txn->request, "o_action", "txnrequest");
        } else if (n == 0) {
            // Only a missing reply is an error. An empty request copy passes, since the answer is
            // made from the reply.
            o_txn_set_result(txn, O_ERR_INVALID_PARAM, "ttid not found for user");
            put_err(err, errlen, "ttid not found for user");
            return Q_SQL_ERROR_USER_FAILURE;
        }
    }
    // What the record reads of it: its state and its card.
    Dict pairs(Q_hash_dict_duplicate(out(txn)));
    // An undo mark is stored with the request copy (type 1), so the loop above put it into the
    // request and not into db_out. It is brought together with the reply in a duplicate, so that
    // neither the marks nor a filled-in ttid show up in the answer.
    for (const char *k : {O_STORED_HELD_KEY, O_STORED_UNDO_KEY}) {
        const char *v = Q_hash_dict_get(txn->request, k);
        if (!Q_str_isempty(v))
            Q_hash_dict_insert(pairs.get(), k, v);
    }
    std::map<int64_t, int64_t> kept;
    rc = meta_ttids(sqltrans, txn->userid, id, &kept);
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    put_kept_ttid(pairs.get(), kept, id);
    const o_stored_state_t state = o_stored_response_state(pairs.get());
    // Written after the reply's pairs, so the state worked out here replaces any stored pair of
    // these names.
    Q_hash_dict_insert(out(txn), "o_money_state", o_stored_state_name(state));
    Q_hash_dict_insert(out(txn), "o_money_card", o_money_card_name(o_stored_card(state)));
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Lists one response or all of them, through the same grouping as the other lists. The states need
// the complete pairs, so they are worked out in a pass after the fetch.
Q_sql_error_t store_resp_list(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    auto fail = [&](Q_sql_error_t rc) {
        put_err(err, errlen, "Failed to list stored transactions");
        return rc;
    };
    Q_sql_error_t rc = map_server_ttid(sqltrans, txn);
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    int64_t id = 0;
    // A server ttid that was just mapped is found here too, so "ttid" alone narrows the list.
    // Without either, id stays 0 and means all responses.
    if (req(txn, "o_ttid") != nullptr) {
        rc = stored_trans_verify_o_ttid(sqltrans, txn, &id, true, err, errlen);
        if (Q_sql_error_is_error(rc))
            return rc;
    }
    // The meta table is joined only for the order by stored time. As a LEFT JOIN it does not drop
    // pairs that have no meta row.
    std::string sql =
        "SELECT r.\"o_ttid\", r.\"key\", r.\"val\" FROM \"stored_response\" r LEFT JOIN "
        "\"stored_response_meta\" m ON r.\"o_ttid\" = m.\"o_ttid\" AND r.\"userid\" = m.\"userid\" WHERE "
        "r.\"userid\" = ? ";
    if (id != 0)
        sql += " AND r.\"o_ttid\" = ?";
    sql += " ORDER BY m.\"stored_ts\"";
    Stmt st = stmt(sql.c_str());
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    // Goes with the test that added the condition above; the two must stay alike or the bindings
    // no longer fit the text.
    if (id != 0)
        Q_sql_stmt_bind_int64(st.get(), id);
    rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    Groups groups;
    while (Q_sql_stmt_fetch(st.get())) {
        int64_t rid = 0;
        Q_sql_stmt_result_get_int64(st.get(), 0, &rid);
        bool fresh = false;
        Q_hash_dict_t *d = groups.get(rid, &fresh);
        const char *k = Q_sql_stmt_result_get_text(st.get(), 1);
        const char *v = Q_sql_stmt_result_get_text(st.get(), 2);
        if (!Q_str_isempty(k))
            Q_hash_dict_insert(d, k, v != nullptr ? v : "");
        // The local id in its text form wins over a stored pair of that name.
        Q_hash_dict_insert(d, "o_ttid", local_id(rid).c_str());
    }
    std::map<int64_t, int64_t> kept;
    rc = meta_ttids(sqltrans, txn->userid, id, &kept);
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    // find() skips meta rows whose response has no pairs, so they do not turn into blank lines of
    // the list.
    for (const auto &kv : kept) {
        if (Q_hash_dict_t *d = groups.find(kv.first))
            put_kept_ttid(d, kept, kv.first);
    }
    // Comes after the kept ttids are filled in, because the ttid has a part in reading a response
    // as approved. The vector is const here, but its pointers still give writable dictionaries.
    for (const Dict &d : groups.rows())
        put_state(d.get(), o_stored_response_state(d.get()));
    if (!write_table(txn, response_columns, groups))
        return fail(Q_SQL_ERROR_USER_FAILURE);
    return Q_SQL_ERROR_USER_SUCCESS;
}

/* Refuses a change here of a stored transaction whose upload went out and got
 * no answer: the server may hold it, so removing or changing the row would
 * not touch what it charges.  An upload settles it (a DUPL names the ttid
 * the server holds, which is then voided or updated there). */
static Q_sql_error_t refuse_unanswered(Q_sql_trans_t *sqltrans, o_txn_t *txn, int64_t id, const char *done,
                                       const char *verb, char *err, size_t errlen) {
    // NONE means the change may go on. USER_FAILURE means it was refused and the result is already
    // set, so callers return it as it is.
    bool unanswered = false;
    Q_sql_error_t rc = stored_trans_unanswered(sqltrans, id, txn->userid, &unanswered);
    if (Q_sql_error_is_error(rc)) {
        put_err(err, errlen, "Failed to read the stored transaction");
        return rc;
    }
    // Asks the record's own state and card for the decision rather than testing the flag, so the
    // refusal agrees with what the listings show for the same row.
    if (o_stored_card(o_stored_row_state(unanswered)) != O_MONEY_CARD_UNKNOWN)
        return Q_SQL_ERROR_NONE;
    char msg[320];
    // The two words fill different slots: "updated" and "update" give "Not updated here; ... and
    // update it once it is mapped".
    snprintf(msg, sizeof msg,
             "Stored transaction O%" PRId64
             " was sent to the Payment Server and no answer came: it may be charged there. Not %s here; "
             "upload it again (o_standin=send) and %s it once it is mapped to the Payment Server's ttid",
             id, done, verb);
    o_txn_set_result(txn, O_ERR_TRY_AGAIN, "%s", msg);
    std::string o_id;
    // The outcome of this read is not checked: the refusal stands either way, and o_id merely
    // stays empty in the note if nothing could be read.
    stored_row_o_id(sqltrans, false, id, txn->userid, &o_id);
    o_money_stored_note(txn->tranid, o_id.c_str(), id, O_MONEY_STORED_CHANGE_REFUSED, msg);
    put_err(err, errlen, msg);
    return Q_SQL_ERROR_USER_FAILURE;
}

// Checks first, change second: the row must be the user's, not locked and not left unanswered
// before its data is touched. The details for the record line are read afterwards.
Q_sql_error_t store_trans_update(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    int64_t id = 0;
    // The false flag looks among the stored transactions, not the responses.
    Q_sql_error_t rc = stored_trans_verify_o_ttid(sqltrans, txn, &id, false, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    // The upload may already have read the row: an update now would be
    // answered as done while the old values go to the server.
    rc = stored_trans_verify_unlocked(sqltrans, txn, id, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    rc = refuse_unanswered(sqltrans, txn, id, "updated", "update", err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    rc = stored_trans_update_data(sqltrans, txn, id, err, errlen);
    // The details below are added only if the update put a true "updated" into db_out. Otherwise
    // its own return code goes back unchanged.
    if (Q_sql_error_is_error(rc) || !Q_str_istrue(Q_hash_dict_get(out(txn), "updated")))
        return rc;
    // What the update's record line names (written once it is done): the
    // request that stored the row and the amount it now holds.
    std::string o_id;
    // A failure in these reads does not turn a finished update into an error, because the code
    // returned at the end is still that of the update. If this one fails, the amount is not asked
    // for.
    Q_sql_error_t read = stored_row_o_id(sqltrans, false, id, txn->userid, &o_id);
    Stmt amount =
        stmt("SELECT \"amount\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(amount.get(), id);
    Q_sql_stmt_bind_int32(amount.get(), txn->userid);
    int64_t cents = 0;
    if (!Q_sql_error_is_error(read) && !Q_sql_error_is_error(Q_sql_trans_execute(sqltrans, amount.get())) &&
        Q_sql_stmt_fetch(amount.get()))
        Q_sql_stmt_result_get_int64(amount.get(), 0, &cents);
    char text[48];
    o_txn_format_cents(cents, text, sizeof text);
    Q_hash_dict_insert(out(txn), "stored_o_id", o_id.c_str());
    Q_hash_dict_insert_fmt(out(txn), "stored_id", "%" PRId64, id);
    // The value includes the word itself: 1234 cents give "amount 12.34".
    Q_hash_dict_insert_fmt(out(txn), "stored_amount", "amount %s", text);
    return rc;
}

/* Removes the user's rows of id from a pair of tables: a stored
 * transaction (its meta row and its fields) or a stored response. */
static Q_sql_error_t delete_rows(Q_sql_trans_t *sqltrans, int64_t id, int32_t userid, const char *meta,
                                 const char *rows) {
    // Both tables are cleared or the error goes back, and the caller must pass it on so that the
    // pair is not left half deleted. Table names cannot be bound as parameters, so they are joined
    // into the text and must be literals. Finding no row to delete is not an error.
    for (const char *table : {meta, rows}) {
        const std::string sql =
            std::string("DELETE FROM \"") + table + "\" WHERE \"o_ttid\" = ? AND \"userid\" = ?";
        Stmt del = stmt(sql.c_str());
        Q_sql_stmt_bind_int64(del.get(), id);
        Q_sql_stmt_bind_int32(del.get(), userid);
        Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, del.get());
        if (Q_sql_error_is_error(rc))
            return rc;
    }
    return Q_SQL_ERROR_NONE;
}

// Finds the row, checks the lock and the unanswered mark, collects what the record line needs, and
// deletes last.
Q_sql_error_t store_trans_void(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    auto fail = [&](Q_sql_error_t rc) {
        put_err(err, errlen, "Failed to void stored transaction");
        return rc;
    };
    int code = 0;
    char msg[128] = "";
    int64_t id = o_txn_get_ottid(txn, &code, msg, sizeof msg);
    // A tab void takes only tabs, any other void anything but a tab: the tab
    // road has no upload lock, and a standin it took would go unsent.
    const bool tab = txn->action == O_ACTION_TAB;
    // Both texts take the same three parameters in the same order, so the bindings below serve
    // either. Only the type comparison is turned round.
    Stmt st =
        stmt(tab ? "SELECT \"o_ttid\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ? "
                   "AND \"type\" = ?"
                 : "SELECT \"o_ttid\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ? "
                   "AND \"type\" <> ?");
    Q_sql_stmt_bind_int64(st.get(), id);
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    Q_sql_stmt_bind_int64(st.get(), O_STORED_TYPE_TAB);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    // An id of 0 is refused whatever the query found. A row of the wrong kind, such as a tab in an
    // ordinary void, gets the same answer as a missing one.
    if (id == 0 || !Q_sql_stmt_fetch(st.get())) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "ttid not found for user");
        put_err(err, errlen, "ttid not found for user");
        return Q_SQL_ERROR_USER_FAILURE;
    }
    rc = stored_trans_verify_unlocked(sqltrans, txn, id, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    rc = refuse_unanswered(sqltrans, txn, id, "voided", "void", err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    // Has to be read before delete_rows removes the row it comes from.
    std::string o_id;
    rc = stored_row_o_id(sqltrans, false, id, txn->userid, &o_id);
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    if (tab) {
        // A close of the tab that went out unanswered (or was out when the
        // service stopped): the void's line names it.
        Stmt mark = stmt("SELECT \"val\" FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND "
                         "\"key\" = ?");
        Q_sql_stmt_bind_int64(mark.get(), id);
        Q_sql_stmt_bind_int32(mark.get(), txn->userid);
        Q_sql_stmt_bind_text(mark.get(), O_TAB_CLOSE_OUT_KEY);
        rc = Q_sql_trans_execute(sqltrans, mark.get());
        if (Q_sql_error_is_error(rc))
            return fail(rc);
        if (Q_sql_stmt_fetch(mark.get())) {
            const char *v = Q_sql_stmt_result_get_text(mark.get(), 0);
            // A dash stands in for an empty value, so that the entry still shows that a mark was
            // there.
            Q_hash_dict_insert(out(txn), "tab_close_out", Q_str_isempty(v) ? "-" : v);
        }
    }
    rc = delete_rows(sqltrans, id, txn->userid, "stored_trans_meta", "stored_trans");
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    // What the void's record line names (written once the void is done).
    Q_hash_dict_insert(out(txn), "stored_o_id", o_id.c_str());
    Q_hash_dict_insert_fmt(out(txn), "stored_id", "%" PRId64, id);
    return Q_SQL_ERROR_USER_SUCCESS;
}

// What became of a standin the upload took: the server's ttid, its answer
// code and the row's state as its record reads it (the reply's pairs over
// the request copy's), or false when it has none.
static Q_sql_error_t uploaded_response(Q_sql_trans_t *sqltrans, int64_t id, int32_t userid, std::string *ttid,
                                       std::string *code, o_stored_state_t *state, bool *found) {
    *found = false;
    // No row here leaves found false and returns a code that is no error, so callers have to check
    // both. After a later failure found may already be true, which is why they look at the code
    // first.
    Stmt meta = stmt("SELECT \"ttid\" FROM \"stored_response_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(meta.get(), id);
    Q_sql_stmt_bind_int32(meta.get(), userid);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, meta.get());
    if (Q_sql_error_is_error(rc) || !Q_sql_stmt_fetch(meta.get()))
        return rc;
    *found = true;
    const char *t = Q_sql_stmt_result_get_text(meta.get(), 0);
    *ttid = t != nullptr ? t : "";
    Stmt answer = stmt("SELECT \"key\", \"val\", \"type\" FROM \"stored_response\" WHERE \"o_ttid\" = ? AND "
                       "\"userid\" = ?");
    Q_sql_stmt_bind_int64(answer.get(), id);
    Q_sql_stmt_bind_int32(answer.get(), userid);
    rc = Q_sql_trans_execute(sqltrans, answer.get());
    if (Q_sql_error_is_error(rc))
        return rc;
    // Keys ignore case, so a request pair and a reply pair spelled differently still count as the
    // same one.
    Dict pairs(Q_hash_dict_create(16, 75, Q_DICT_NOCASE));
    while (Q_sql_stmt_fetch(answer.get())) {
        const char *k = Q_sql_stmt_result_get_text(answer.get(), 0);
        const char *v = Q_sql_stmt_result_get_text(answer.get(), 1);
        int64_t type = 0;
        Q_sql_stmt_result_get_int64(answer.get(), 2, &type);
        // The same precedence as in the totals: the reply replaces, the request copy only fills
        // what is missing, in whatever order the rows arrive.
        if (!Q_str_isempty(k) && (type == 2 || !Q_hash_dict_has(pairs.get(), k)))
            Q_hash_dict_insert(pairs.get(), k, v != nullptr ? v : "");
    }
    *code = Q_hash_dict_get_def(pairs.get(), "code", "");
    int64_t server = 0;
    // A ttid that is not a number adds nothing, and the state is then read from the stored pairs
    // alone.
    if (Q_str_to_int64(ttid->c_str(), &server))
        put_kept_ttid(pairs.get(), {{id, server}}, id);
    *state = o_stored_response_state(pairs.get());
    return rc;
}

// Decides between five outcomes and reports them in "voided". Each of them returns USER_SUCCESS,
// and only a database error fails, so the caller has to read "voided" to learn whether the row was
// removed.
Q_sql_error_t store_trans_void_reversed(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    auto fail = [&](Q_sql_error_t rc) {
        put_err(err, errlen, "Failed to void stored transaction");
        return rc;
    };
    const int64_t id = txn->stored_void_id;
    // A tab's id finds no row because of the type condition, and so takes the same branch as a
    // transaction that is no longer stored.
    Stmt st =
        stmt("SELECT \"last_send_ts\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ? "
             "AND \"type\" <> ?");
    Q_sql_stmt_bind_int64(st.get(), id);
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    Q_sql_stmt_bind_int64(st.get(), O_STORED_TYPE_TAB);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    if (id == 0 || !Q_sql_stmt_fetch(st.get())) {
        // Gone from the store: an upload may have delivered it.
        std::string ttid, code;
        o_stored_state_t state = O_STORED_NEVER_SENT;
        bool found = false;
        // With no id there is nothing to look up, and the outcome is "missing".
        rc = id == 0 ? Q_SQL_ERROR_NONE
                     : uploaded_response(sqltrans, id, txn->userid, &ttid, &code, &state, &found);
        if (Q_sql_error_is_error(rc))
            return fail(rc);
        Q_hash_dict_insert(out(txn), "voided", found ? "uploaded" : "missing");
        if (found) {
            Q_hash_dict_insert(out(txn), "server_ttid", ttid.c_str());
            Q_hash_dict_insert(out(txn), "server_code", code.c_str());
            Q_hash_dict_insert(out(txn), "server_card", o_money_card_name(o_stored_card(state)));
        }
        return Q_SQL_ERROR_USER_SUCCESS;
    }
    // The upload's take (in its own database transaction) sets the time it
    // sends the row: within the lock the server may already have it.
    // The pick writes the unanswered mark with the lock: a lock without it
    // is one an upload kept after sending nothing (its user busy, its send
    // failed), and the row is the standin's alone to remove.
    int64_t sent = 0;
    Q_sql_stmt_result_get_int64(st.get(), 0, &sent);
    bool unanswered = false;
    rc = stored_trans_unanswered(sqltrans, id, txn->userid, &unanswered);
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    // Both parts are needed. With a lock of L seconds, a marked row sent L seconds ago or less is
    // "locked", and one sent L + 1 seconds ago goes on to "unanswered". A row without the mark is
    // removed below, even within the lock.
    if (sent != 0 && sent >= Q_time() - O_STORED_LOCK_S && unanswered) {
        Q_hash_dict_insert(out(txn), "voided", "locked");
        return Q_SQL_ERROR_USER_SUCCESS;
    }
    // Unlocked after an exchange that went out unanswered: the server may
    // hold it, and the row is what lets a later upload learn its ttid.
    if (unanswered) {
        Q_hash_dict_insert(out(txn), "voided", "unanswered");
        return Q_SQL_ERROR_USER_SUCCESS;
    }
    // Reached only when the row is still stored and carries no unanswered mark.
    rc = delete_rows(sqltrans, id, txn->userid, "stored_trans_meta", "stored_trans");
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    Q_hash_dict_insert(out(txn), "voided", "yes");
    return Q_SQL_ERROR_USER_SUCCESS;
}

/* The stored response of id: an undo of it ("void", "update", "reversal"
 * ...) went out and no answer said what the server did (O_STORED_UNDO_KEY,
 * naming the undo as the server's records find it). */
static Q_sql_error_t mark_undo_unknown(Q_sql_trans_t *sqltrans, int64_t id, int32_t userid, const char *kind,
                                       const std::string &o_id) {
    // The mark records the kind of undo and the request that sent it.
    const std::string mark = o_stored_undo_mark(kind, o_id);
    // Stored as type 1, beside the request copy, so get_tran_resp finds it in the request and not
    // among the reply's pairs. REPLACE lets a new mark take the place of a row it conflicts with.
    Stmt ins = stmt("INSERT OR REPLACE INTO \"stored_response\" (\"o_ttid\", \"userid\", \"key\", \"val\", "
                    "\"type\") VALUES (?, ?, ?, ?, 1)");
    Q_sql_stmt_bind_int64(ins.get(), id);
    Q_sql_stmt_bind_int32(ins.get(), userid);
    Q_sql_stmt_bind_text(ins.get(), O_STORED_UNDO_KEY);
    Q_sql_stmt_bind_text(ins.get(), mark.c_str());
    return Q_sql_trans_execute(sqltrans, ins.get());
}

Q_sql_error_t store_trans_mark_voided_resp_unknown(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err,
                                                   size_t errlen) {
    auto fail = [&](Q_sql_error_t rc) {
        put_err(err, errlen, "Failed to record the reversal on the stored transaction response");
        return rc;
    };
    const int64_t id = txn->stored_void_id;
    std::string ttid, code, o_id;
    o_stored_state_t prior = O_STORED_APPROVED;
    bool found = false;
    // No id or no stored response ends in success without any settled_ entries, which tells the
    // caller that nothing was marked.
    Q_sql_error_t rc = id == 0 ? Q_SQL_ERROR_NONE
                               : uploaded_response(sqltrans, id, txn->userid, &ttid, &code, &prior, &found);
    if (!Q_sql_error_is_error(rc) && found)
        rc = stored_row_o_id(sqltrans, true, id, txn->userid, &o_id);
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    // The record's rules decide whether a response in its present state may move to an undo that
    // is out. If not, the row is left untouched and nothing is reported as settled.
    if (!found || !o_stored_move_legal(prior, O_STORED_UNDO_OUT))
        return Q_SQL_ERROR_USER_SUCCESS;
    // Two request ids are in play: the mark gets the reversal's own, while settled_o_id below
    // names the one kept with the stored response.
    rc = mark_undo_unknown(sqltrans, id, txn->userid, "reversal", txn->o_id);
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    Q_hash_dict_insert_fmt(out(txn), "settled_id", "%" PRId64, id);
    Q_hash_dict_insert(out(txn), "settled_o_id", o_id.c_str());
    Q_hash_dict_insert(out(txn), "settled_ttid", ttid.c_str());
    // The state before the mark, passed on as its number. It was read ahead of the insert, which
    // may change what the row reads as.
    Q_hash_dict_insert_fmt(out(txn), "settled_prior", "%d", static_cast<int>(prior));
    return Q_SQL_ERROR_USER_SUCCESS;
}

Q_sql_error_t store_trans_del_voided_resp(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_sql_error_t rc =
        delete_rows(sqltrans, txn->stored_void_id, txn->userid, "stored_response_meta", "stored_response");
    if (Q_sql_error_is_error(rc))
        put_err(err, errlen, "Failed to delete transaction response");
    // Turns the helper's NONE into the success a finished step returns. A response that was
    // already gone counts as success as well.
    return Q_sql_error_is_error(rc) ? rc : Q_SQL_ERROR_USER_SUCCESS;
}

Q_sql_error_t store_trans_settle_server_void(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err,
                                             size_t errlen) {
    auto fail = [&](Q_sql_error_t rc) {
        put_err(err, errlen, "Failed to record the server's answer on the stored transaction");
        return rc;
    };
    int64_t server = 0;
    const char *ttid = req(txn, "ttid");
    // A void or update that names no server ttid has no response to settle, so the step succeeds
    // and adds nothing.
    if (ttid == nullptr || !Q_str_to_int64(ttid, &server) || !stored_ttid_is_server(server))
        return Q_SQL_ERROR_USER_SUCCESS;
    // The same lookup as in map_server_ttid, but the id is kept local: the request's o_ttid is not
    // changed by this step.
    Stmt st = stmt("SELECT \"o_ttid\" FROM \"stored_response_meta\" WHERE \"ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(st.get(), server);
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    int64_t id = 0;
    if (!Q_sql_stmt_fetch(st.get()) || !Q_sql_stmt_result_get_int64(st.get(), 0, &id) || id == 0)
        return Q_SQL_ERROR_USER_SUCCESS;
    std::string o_id, kept_ttid, code;
    o_stored_state_t prior = O_STORED_APPROVED;
    bool found = false;
    // The state and the request id are read before the branch below, because a void that was
    // approved deletes the rows they come from.
    rc = uploaded_response(sqltrans, id, txn->userid, &kept_ttid, &code, &prior, &found);
    if (!Q_sql_error_is_error(rc))
        rc = stored_row_o_id(sqltrans, true, id, txn->userid, &o_id);
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    const o_stored_undo_t undo = stored_undo_outcome(txn);
    // A void the server approved removes the response. An unknown outcome marks it, if its state
    // allows the move. After an approved update, a refusal or an undo that was not sent, the rows
    // stay as they are.
    if (undo == O_STORED_UNDO_VOIDED) {
        rc = delete_rows(sqltrans, id, txn->userid, "stored_response_meta", "stored_response");
    } else if (undo == O_STORED_UNDO_UNKNOWN && o_stored_move_legal(prior, O_STORED_UNDO_OUT)) {
        rc = mark_undo_unknown(sqltrans, id, txn->userid, stored_undo_kind(txn), txn->o_id);
    }
    if (Q_sql_error_is_error(rc))
        return fail(rc);
    // Set for whichever outcome, even when no row was changed. This differs from
    // store_trans_mark_voided_resp_unknown, which reports only a response it has marked.
    Q_hash_dict_insert_fmt(out(txn), "settled_id", "%" PRId64, id);
    Q_hash_dict_insert(out(txn), "settled_o_id", o_id.c_str());
    Q_hash_dict_insert_fmt(out(txn), "settled_ttid", "%" PRId64, server);
    Q_hash_dict_insert_fmt(out(txn), "settled_prior", "%d", static_cast<int>(prior));
    return Q_SQL_ERROR_USER_SUCCESS;
}
