// The older polled interface over the asynchronous one: a private loop per
// connection, run on the caller's thread inside the calls.
#include <quorvan/legacy.h>

#include "conn.hpp"

#include <corlane/clock.h>
#include <corlane/csv.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>

using namespace quorvan;

namespace {

// Gives callers numbered transactions to poll, on top of an interface that reports by callback.
// Q_InitConn creates the loop, the Q_SetSSL calls store settings, Q_Connect builds the real
// connection from them, and after that Q_TransNew can hand out ids. Work moves on while a call
// runs the loop: Q_Connect, a blocking Q_TransSend, Q_Monitor_ex or Q_DestroyConn. Then legacy_cb
// records the outcome in the connection's last event or in the LegacyTrans, which owns the
// transaction, its failure text and its parsed table. The query functions read those records.
struct LegacyTrans {
    LQ_trans_t *t = nullptr;
    int status = 0; // 0 not sent, 1 pending, 2 done
    int event = 0;
    Q_hash_dict_t *failure = nullptr; // "verbiage" of a failed transaction
    Q_csv_t *csv = nullptr;
    ~LegacyTrans() {
        LQ_trans_delete(t);
        Q_hash_dict_destroy(failure);
        Q_csv_destroy(csv);
    }
};

} // namespace

struct Q_conn_legacy {
    Q_event_t *el = nullptr;
    LQ_conn_t *conn = nullptr;
    std::string host;
    uint16_t port = 0;
    std::string cafile;
    bool blocking = false;
    uint64_t trans_timeout_s = Q_DEFAULT_TRANS_TIMEOUT;
    int last_conn_event = 0;
    std::string error;
    unsigned long next_id = 1;
    std::map<unsigned long, std::unique_ptr<LegacyTrans>> trans;
};

namespace {

void legacy_cb(LQ_conn_t *conn, void *arg, int event, LQ_trans_t *t) {
    auto *c = static_cast<Q_conn_legacy *>(arg);
    if (t == nullptr) {
        c->last_conn_event = event;
        if (event == LQ_EVENT_CONN_ERROR || event == LQ_EVENT_DISCONNECTED) {
            c->error = LQ_conn_error(conn);
        }
        return;
    }
    // The userdata holds the id, not a pointer, so an event for a transaction already erased finds
    // no entry and is dropped.
    auto it = c->trans.find(reinterpret_cast<uintptr_t>(LQ_trans_get_userdata(t)));
    if (it == c->trans.end()) {
        return;
    }
    LegacyTrans &lt = *it->second;
    lt.status = 2;
    lt.event = event;
    // A failure gets a small dictionary of its own, so that Q_ResponseParam and Q_ResponseKeys
    // work on it as on an answer.
    if (event != LQ_EVENT_ANSWER) {
        lt.failure = Q_hash_dict_create(0, 0, 0);
        Q_hash_dict_insert(lt.failure, "code", event == LQ_EVENT_TIMEOUT ? "timeout" : "FAIL");
        Q_hash_dict_insert(lt.failure, "verbiage",
                           event == LQ_EVENT_TIMEOUT ? "Transaction timeout" : LQ_conn_error(conn));
    }
}

LegacyTrans *find(Q_CONN c, unsigned long id) {
    if (c == nullptr) {
        return nullptr;
    }
    auto it = c->trans.find(id);
    return it != c->trans.end() ? it->second.get() : nullptr;
}

// Runs the private loop for at most ms, or until done() holds.
template <class F> void pump(Q_CONN c, int64_t ms, F done) {
    int64_t end = Q_time_mono_ms() + ms;
    while (!done()) {
        int64_t left = end - Q_time_mono_ms();
        if (left <= 0) {
            break;
        }
        // Slices of at most 20 ms let done() and the deadline be looked at in between: with 500 ms
        // left it passes 20, with 5 left it passes 5.
        Q_event_loop(c->el, std::min<int64_t>(left, 20));
    }
}

// A link the peer closed or broke counts as lost until the next transaction
// sent makes a new attempt (and again if that attempt fails).
bool healthy(const Q_conn_legacy *c) {
    return c->last_conn_event != LQ_EVENT_CONN_ERROR && c->last_conn_event != LQ_EVENT_DISCONNECTED;
}

// Null until the transaction is done, and also for a table or raw answer, which the
// comma-delimited functions read instead.
const Q_hash_dict_t *answer_pairs(LegacyTrans *lt) {
    if (lt == nullptr || lt->status != 2) {
        return nullptr;
    }
    if (lt->failure != nullptr) {
        return lt->failure;
    }
    return LQ_trans_response_type(lt->t) == LQ_RESP_KV ? LQ_trans_response_dict(lt->t) : nullptr;
}

} // namespace

extern "C" {

LQ_API int Q_InitEngine_ex(int) {
    return 1;
}

LQ_API void Q_DestroyEngine(void) {}

LQ_API int Q_InitConn(Q_CONN *conn) {
    if (conn == nullptr) {
        return 0;
    }
    auto *c = new (std::nothrow) Q_conn_legacy;
    if (c == nullptr) {
        return 0;
    }
    c->el = Q_event_create(0);
    if (c->el == nullptr) {
        delete c;
        return 0;
    }
    *conn = c;
    return 1;
}

// Order matters: the link closes and the transactions go while the loop still exists, because the
// connection's objects live on it. The loop itself is destroyed last.
LQ_API void Q_DestroyConn(Q_CONN c) {
    if (c == nullptr) {
        return;
    }
    if (c->conn != nullptr) {
        LQ_conn_destroy(c->conn);
        Q_event_loop(c->el, 0); // lets the loop close the link
    }
    c->trans.clear(); // the connection record goes with its last transaction
    Q_event_done(c->el);
    Q_event_loop(c->el, 0);
    Q_event_destroy(c->el);
    delete c;
}

// Refused once Q_Connect has built the connection, since host and port are read only at that
// point.
LQ_API int Q_SetSSL(Q_CONN c, const char *host, unsigned short port) {
    if (c == nullptr || host == nullptr || *host == '\0' || port == 0 || c->conn != nullptr) {
        return 0;
    }
    c->host = host;
    c->port = port;
    return 1;
}

LQ_API int Q_SetSSL_CAfile(Q_CONN c, const char *file) {
    if (c == nullptr || file == nullptr || c->conn != nullptr) {
        return 0;
    }
    c->cafile = file;
    return 1;
}

LQ_API int Q_SetBlocking(Q_CONN c, int block) {
    if (c == nullptr) {
        return 0;
    }
    c->blocking = block != 0;
    return 1;
}

LQ_API int Q_SetTransTimeout(Q_CONN c, unsigned long seconds) {
    if (c == nullptr) {
        return 0;
    }
    c->trans_timeout_s = seconds != 0 ? seconds : Q_DEFAULT_TRANS_TIMEOUT;
    return 1;
}

LQ_API int Q_Connect(Q_CONN c) {
    if (c == nullptr) {
        return 0;
    }
    // Built on the first call only; a later Q_Connect reuses the connection and just tries again.
    if (c->conn == nullptr) {
        if (c->host.empty()) {
            c->error = "No host set";
            return 0;
        }
        c->conn = LQ_conn_init(c->el, legacy_cb, c->host.c_str(), c->port);
        Q_tls_clientctx_t *ctx = Q_tls_clientctx_create();
        bool ok = c->conn != nullptr && ctx != nullptr;
        if (ok && !c->cafile.empty()) {
            ok = Q_tls_clientctx_set_trust_ca_file(ctx, c->cafile.c_str()) &&
                 Q_tls_clientctx_set_verify(ctx, Q_TLS_VERIFY_FULL);
        } else if (ok) {
            ok = Q_tls_clientctx_set_verify(ctx, Q_TLS_VERIFY_NONE);
        }
        ok = ok && LQ_conn_set_tls_clientctx(c->conn, ctx);
        Q_tls_clientctx_destroy(ctx);
        if (!ok) {
            c->error = "Cannot set up the connection";
            // Back to no connection, so that Q_SetSSL and Q_SetSSL_CAfile accept changes again and
            // the next Q_Connect starts afresh.
            LQ_conn_destroy(c->conn);
            Q_event_loop(c->el, 0);
            c->conn = nullptr;
            return 0;
        }
        LQ_conn_set_userdata(c->conn, c);
    }
    // Cleared first, or the event left from an earlier attempt could end the wait below at once.
    c->last_conn_event = 0;
    if (!LQ_conn_connect(c->conn)) {
        c->error = LQ_conn_error(c->conn);
        return 0;
    }
    // One second more than the default connect timeout, so the connection's own error event can
    // arrive before the wait gives up. Running out of time returns 0 as well.
    pump(c, (LQ_DEFAULT_CONN_TIMEOUT + 1) * 1000, [&] {
        return c->last_conn_event == LQ_EVENT_CONNECTED || c->last_conn_event == LQ_EVENT_CONN_ERROR;
    });
    return c->last_conn_event == LQ_EVENT_CONNECTED ? 1 : 0;
}

// The pointer leads into c->error and goes stale when the next error is stored.
LQ_API const char *Q_ConnectionError(Q_CONN c) {
    return c != nullptr ? c->error.c_str() : "";
}

// Needs a connection built by Q_Connect, though not a link that is up. Ids start at 1, which
// leaves 0 to mean failure.
LQ_API unsigned long Q_TransNew(Q_CONN c) {
    if (c == nullptr || c->conn == nullptr) {
        return 0;
    }
    try {
        auto lt = std::make_unique<LegacyTrans>();
        lt->t = LQ_trans_new(c->conn);
        if (lt->t == nullptr) {
            return 0;
        }
        unsigned long id = c->next_id++;
        LQ_trans_set_userdata(lt->t, reinterpret_cast<void *>(static_cast<uintptr_t>(id)));
        c->trans[id] = std::move(lt);
        return id;
    } catch (...) {
        return 0;
    }
}

LQ_API int Q_TransKeyVal(Q_CONN c, unsigned long id, const char *key, const char *value) {
    LegacyTrans *lt = find(c, id);
    try {
        return lt != nullptr && trans_add_param(lt->t, key, value, false) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Only status 0 passes, so a transaction is sent once. A failed send leaves the status at 0, and
// the call can be repeated.
LQ_API int Q_TransSend(Q_CONN c, unsigned long id) {
    LegacyTrans *lt = find(c, id);
    if (lt == nullptr || lt->status != 0) {
        return 0;
    }
    LQ_trans_set_timeout(lt->t, c->trans_timeout_s);
    if (!LQ_trans_send(lt->t)) {
        return 0;
    }
    // Must come before the pump, or it would overwrite the 2 that legacy_cb stores there.
    lt->status = 1;
    // A send after a lost link makes a new attempt: the loss is history until
    // that attempt fails too.  (Reported lost meanwhile, a caller polling for
    // this answer gave up on it whenever the connect took longer than a poll.)
    if (!healthy(c)) {
        c->last_conn_event = 0;
    }
    if (c->blocking) {
        // The extra second lets the transaction's own timeout event arrive first: a timeout of 30
        // s waits up to 31000 ms. The call returns 1 even if no answer came, so Q_CheckStatus has
        // to be asked.
        uint64_t s = std::min<uint64_t>(c->trans_timeout_s, LQ_MAX_TIMEOUT);
        pump(c, static_cast<int64_t>(s + 1) * 1000, [&] { return lt->status == 2; });
    }
    return 1;
}

// Erasing destroys the LegacyTrans, and with it the table and failure text that pointers handed
// out for this id may lead into.
LQ_API int Q_DeleteTrans(Q_CONN c, unsigned long id) {
    return c != nullptr && c->trans.erase(id) > 0 ? 1 : 0;
}

LQ_API int Q_Monitor_ex(Q_CONN c, long usec) {
    if (c == nullptr) {
        return 0;
    }
    // Only whole milliseconds count: 1500 becomes 1 and 999 becomes 0, a single pass without
    // waiting. The result is 1 before the first connection event too.
    Q_event_loop(c->el, usec > 0 ? usec / 1000 : 0);
    return healthy(c) ? 1 : 0;
}

LQ_API int Q_CheckStatus(Q_CONN c, unsigned long id) {
    LegacyTrans *lt = find(c, id);
    return lt != nullptr ? lt->status : 0;
}

LQ_API void Q_uwait(unsigned long usec) {
    std::this_thread::sleep_for(std::chrono::microseconds(usec));
}

LQ_API int Q_IsCommaDelimited(Q_CONN c, unsigned long id) {
    LegacyTrans *lt = find(c, id);
    if (lt == nullptr || lt->status != 2 || lt->failure != nullptr) {
        return 0;
    }
    int type = LQ_trans_response_type(lt->t);
    // Raw counts as a table too: body_type finds no comma in a header with a single column, such
    // as Id.
    return type == LQ_RESP_CSV || type == LQ_RESP_RAW ? 1 : 0;
}

LQ_API int Q_ParseCommaDelimited(Q_CONN c, unsigned long id) {
    if (!Q_IsCommaDelimited(c, id)) {
        return 0;
    }
    LegacyTrans *lt = find(c, id);
    // A second call replaces the table, so cell and header pointers from the first one go stale.
    Q_csv_destroy(lt->csv);
    lt->csv = Q_csv_parse(LQ_trans_response_raw(lt->t), static_cast<size_t>(-1), ',', '"', 0, nullptr, 0);
    return lt->csv != nullptr ? 1 : 0;
}

LQ_API const char *Q_GetCommaDelimited(Q_CONN c, unsigned long id) {
    return Q_IsCommaDelimited(c, id) ? LQ_trans_response_raw(find(c, id)->t) : nullptr;
}

// -1 means no table was parsed, which keeps that case apart from a table with 0 rows.
LQ_API long Q_NumRows(Q_CONN c, unsigned long id) {
    LegacyTrans *lt = find(c, id);
    return lt != nullptr && lt->csv != nullptr ? static_cast<long>(Q_csv_num_rows(lt->csv)) : -1;
}

LQ_API long Q_NumColumns(Q_CONN c, unsigned long id) {
    LegacyTrans *lt = find(c, id);
    return lt != nullptr && lt->csv != nullptr ? static_cast<long>(Q_csv_num_columns(lt->csv)) : -1;
}

LQ_API const char *Q_GetHeader(Q_CONN c, unsigned long id, long column) {
    LegacyTrans *lt = find(c, id);
    if (lt == nullptr || lt->csv == nullptr || column < 0) {
        return nullptr;
    }
    return Q_csv_header(lt->csv, static_cast<size_t>(column));
}

LQ_API const char *Q_GetCell(Q_CONN c, unsigned long id, const char *column, long row) {
    LegacyTrans *lt = find(c, id);
    if (lt == nullptr || lt->csv == nullptr || column == nullptr || row < 0) {
        return nullptr;
    }
    return Q_csv_cell_by_name(lt->csv, static_cast<size_t>(row), column);
}

// Takes the column before the row, while Q_csv_cell wants the row first.
LQ_API const char *Q_GetCellByNum(Q_CONN c, unsigned long id, long column, long row) {
    LegacyTrans *lt = find(c, id);
    if (lt == nullptr || lt->csv == nullptr || column < 0 || row < 0) {
        return nullptr;
    }
    return Q_csv_cell(lt->csv, static_cast<size_t>(row), static_cast<size_t>(column));
}

LQ_API const char *Q_ResponseParam(Q_CONN c, unsigned long id, const char *key) {
    const Q_hash_dict_t *d = answer_pairs(find(c, id));
    return d != nullptr && key != nullptr ? Q_hash_dict_get(d, key) : nullptr;
}

LQ_API char **Q_ResponseKeys(Q_CONN c, unsigned long id, int *count) {
    const Q_hash_dict_t *d = answer_pairs(find(c, id));
    if (d == nullptr || count == nullptr) {
        return nullptr;
    }
    size_t n = Q_hash_dict_count(d);
    // The spare slot keeps the size above zero, so that an answer without keys isn't mistaken for
    // a failed allocation, and it ends the list with a null pointer.
    auto **keys = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
    if (keys == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        keys[i] = strdup(Q_hash_dict_key_at(d, i));
        if (keys[i] == nullptr) {
            Q_FreeResponseKeys(keys, static_cast<int>(i));
            return nullptr;
        }
    }
    *count = static_cast<int>(n);
    return keys;
}

// count has to be the one Q_ResponseKeys stored; with a smaller one the remaining keys would never
// be freed.
LQ_API void Q_FreeResponseKeys(char **keys, int count) {
    if (keys == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        std::free(keys[i]);
    }
    std::free(keys);
}

} // extern "C"
