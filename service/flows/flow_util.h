/* Small helpers the flow files share: the transaction of a state, the
 * machine builders, a log line of the transaction, the answer of a
 * payment-server request, and whether a stored item is due. */
#ifndef ORDANEL_FLOWS_FLOW_UTIL_H
#define ORDANEL_FLOWS_FLOW_UTIL_H

#include "core/db.h"
#include "core/logging.h"
#include "core/shared.h"
#include "core/sql_util.h"
#include "core/txn.h"

#include <corlane/clock.h>
#include <corlane/sm.h>

#include <cstdarg>
#include <cstdio>

namespace ordanel::flow {

inline o_txn_t *X(void *data) {
    return static_cast<o_txn_t *>(data);
}

// Every flow's machine is built with corlane's builders.
using q_sm::add;
using q_sm::add_cleanup;
using q_sm::add_cleanup_sub;
using q_sm::add_sub;
using q_sm::machine;

/* Post of a sub-flow whose end, whatever it is, lets the flow go on: the
 * next state judges it. */
inline int post_next(void *, int, uint64_t *) {
    return Q_SM_NEXT;
}

/* A transaction's line (the system's when txn is null), formatted here:
 * the logger takes it as one literal text.  The money log's lines are the
 * money record's to write (o_money_note, o_money_log). */
inline void tlog_line(uint32_t level, const o_txn_t *txn, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
inline void tlog_line(uint32_t level, const o_txn_t *txn, const char *fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    uint64_t id = txn != nullptr ? txn->tranid : 0;
    int id_type = txn != nullptr ? O_LOGID_TRAN : O_LOGID_SYS;
    o_logging_log(level, id, id_type, "%s", buf);
}

inline void tlog(uint32_t level, const o_txn_t *txn, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
inline void tlog(uint32_t level, const o_txn_t *txn, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tlog_line(level, txn, fmt, ap);
    va_end(ap);
}

/* The transaction is a device load (action deviceload). */
inline bool deviceload(const o_txn_t *txn) {
    return (txn->action & O_ACTION_DEVICELOAD) != 0;
}

/* The card data holds a value under key. */
inline bool card_has(const o_txn_t *txn, const char *key) {
    return txn->card_data != nullptr && o_enc_dict_stored_len(txn->card_data, key) > 0;
}

/* The merchant's data, an empty one while none is loaded. */
inline const o_merchinfo &merch(const o_txn_t *txn) {
    static const o_merchinfo none{};
    return txn->merchinfo != nullptr ? *txn->merchinfo : none;
}

/* A key of the payment server's key/value answer, or NULL. */
inline const char *resp(const o_txn_t *txn, const char *key) {
    return txn->quorvan_response != nullptr ? Q_hash_dict_get(txn->quorvan_response, key) : nullptr;
}

inline void req_set(o_txn_t *txn, const char *key, const char *value) {
    if (txn->quorvan_request == nullptr) {
        txn->quorvan_request = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    }
    Q_hash_dict_insert(txn->quorvan_request, key, value);
}

inline Q_hash_dict_t *params(o_txn_t *txn) {
    if (txn->db_params == nullptr) {
        txn->db_params = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    }
    return txn->db_params;
}

inline Q_hash_dict_t *out(o_txn_t *txn) {
    if (txn->db_out == nullptr) {
        txn->db_out = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    }
    return txn->db_out;
}

/* The end of a failed database callback: text into the caller's error
 * buffer unless an earlier step wrote there; answers rc. */
inline Q_sql_error_t sql_failed(char *err, size_t errlen, Q_sql_error_t rc, const char *text) {
    if (err != nullptr && errlen > 0 && err[0] == '\0') {
        ordanel::sql::seterr(err, errlen, "%s", text);
    }
    return rc;
}

/* Runs s, a bound query for one due time, and sets "expired" among the out
 * values: "false" while that time is ahead, "true" otherwise and when the
 * query fails or finds nothing.  Always true, for a database callback. */
inline bool check_due(o_txn_t *txn, Q_sql_stmt_t *s) {
    Q_hash_dict_insert(out(txn), "expired", "true");
    if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, s))) {
        return true;
    }
    int64_t next = 0;
    if (Q_sql_stmt_fetch(s) && Q_sql_stmt_result_get_int64(s, 0, &next) && Q_time() < next) {
        Q_hash_dict_insert(out(txn), "expired", "false");
    }
    return true;
}

} // namespace ordanel::flow

#endif
