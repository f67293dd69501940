/* Small helpers shared by the service files that talk SQL: filling a
 * caller's error buffer and owning a statement. */
#ifndef ORDANEL_CORE_SQL_UTIL_H
#define ORDANEL_CORE_SQL_UTIL_H

#include "core/util.h"

#include <corlane/sql.h>

#include <memory>

namespace ordanel::sql {

/* Formats into the caller's buffer; a NULL or empty buffer is left alone. */
using ordanel::util::seterr;

struct StmtFree {
    void operator()(Q_sql_stmt_t *s) const { Q_sql_stmt_destroy(s); }
};
using Stmt = std::unique_ptr<Q_sql_stmt_t, StmtFree>;

inline Stmt stmt(const char *sql) {
    return Stmt(Q_sql_stmt_create(sql));
}

} // namespace ordanel::sql

#endif
