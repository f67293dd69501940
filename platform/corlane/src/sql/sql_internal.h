// Shared pieces of the SQL layer: statement values and the helpers the pool
// and the schema code both use.
#ifndef CORLANE_SQL_INTERNAL_H
#define CORLANE_SQL_INTERNAL_H

#include <corlane/sql.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace corlane::sql {

struct Value {
    enum Kind { Null, Int, Text } kind = Null;
    int64_t i = 0;
    std::string s;
};

using Row = std::vector<Value>;

// Writes a message into a caller's buffer (err may be NULL).
inline void set_err(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
inline void set_err(char *err, size_t errlen, const char *fmt, ...) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

} // namespace corlane::sql

// Runs a statement inside trans, or on the pool when trans is NULL.
Q_sql_error_t corlane_sql_run(Q_sql_connpool_t *pool, Q_sql_trans_t *trans, Q_sql_stmt_t *stmt);

struct Q_sql_stmt {
    std::string query;
    std::vector<corlane::sql::Row> rows;
    bool pending_newrow = false;
    std::vector<std::string> col_names;
    std::vector<corlane::sql::Row> result;
    size_t cursor = 0; // 1-based index of the current result row, 0 before the first
    std::string error;
    int64_t affected = 0;
};

#endif
