/* Small helpers shared by the service files that talk SQL: filling a
 * caller's error buffer and owning a statement. */
#ifndef ORDANEL_CORE_SQL_UTIL_H
#define ORDANEL_CORE_SQL_UTIL_H

#include <corlane/sql.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>

namespace ordanel::sql {

/* Formats into the caller's buffer; a NULL or empty buffer is left alone. */
inline void seterr(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
inline void seterr(char *err, size_t errlen, const char *fmt, ...) {
    if (err == nullptr || errlen == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

struct StmtFree {
    void operator()(Q_sql_stmt_t *s) const { Q_sql_stmt_destroy(s); }
};
using Stmt = std::unique_ptr<Q_sql_stmt_t, StmtFree>;

inline Stmt stmt(const char *sql) {
    return Stmt(Q_sql_stmt_create(sql));
}

} // namespace ordanel::sql

#endif
