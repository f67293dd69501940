// Statements: bound rows going in, buffered result rows coming out.  Nothing
// here touches a connection; executing lives with the pool.
#include "sql/sql_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

using corlane::sql::Row;
using corlane::sql::Value;

namespace {

// Shared end of the bind functions: appends to the last row and opens a new one when there is none
// or a new row was requested. Binding 1, "a", newrow, 2 gives the rows {1, "a"} and {2}.
bool bind_value(Q_sql_stmt_t *stmt, Value v) {
    if (stmt == nullptr) {
        return false;
    }
    try {
        if (stmt->rows.empty() || stmt->pending_newrow) {
            stmt->rows.emplace_back();
            // Cleared once the row exists; otherwise each later value would start a row of its
            // own.
            stmt->pending_newrow = false;
        }
        stmt->rows.back().push_back(std::move(v));
        return true;
    } catch (...) {
        return false;
    }
}

// Finds a cell of the fetched row. The cursor counts from 1: 0 means nothing fetched yet and size
// + 1 means past the end. Null stands for no statement, no current row or a column out of range.
// The pointer goes stale when the result is cleared.
const Value *current(const Q_sql_stmt_t *stmt, size_t col) {
    if (stmt == nullptr || stmt->cursor == 0 || stmt->cursor > stmt->result.size()) {
        return nullptr;
    }
    const Row &row = stmt->result[stmt->cursor - 1];
    return col < row.size() ? &row[col] : nullptr;
}

// Common part of the integer getters: reads the cell, converts text if needed and checks it
// against lo and hi. On failure *out is left untouched.
bool get_int(const Q_sql_stmt_t *stmt, size_t col, int64_t lo, int64_t hi, int64_t *out) {
    const Value *v = current(stmt, col);
    if (v == nullptr || v->kind == Value::Null) {
        return false;
    }
    int64_t n = 0;
    if (v->kind == Value::Int) {
        n = v->i;
    } else {
        // Text read as an integer only when it is a whole decimal number.
        const char *s = v->s.c_str();
        if (*s == '\0') {
            return false;
        }
        char *end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old value would
        // look like a failure.
        errno = 0;
        long long parsed = strtoll(s, &end, 10);
        // The size comparison catches a NUL inside the text: for the four bytes 1, 2, NUL, x
        // parsing stops at 2 and *end is '\0', yet two bytes remain unread.
        if (errno != 0 || end == s || *end != '\0' || v->s.size() != static_cast<size_t>(end - s)) {
            return false;
        }
        n = parsed;
    }
    // A value too wide for the caller's type is refused, not cut down: 40000 read as int16 fails.
    if (n < lo || n > hi) {
        return false;
    }
    *out = n;
    return true;
}

} // namespace

extern "C" {

Q_API Q_sql_stmt_t *Q_sql_stmt_create(const char *query) {
    if (query == nullptr || *query == '\0') {
        return nullptr;
    }
    try {
        auto *stmt = new Q_sql_stmt;
        stmt->query = query;
        return stmt;
    } catch (...) {
        return nullptr;
    }
}

Q_API void Q_sql_stmt_destroy(Q_sql_stmt_t *stmt) {
    delete stmt;
}

// Drops bound rows, results, error and count but keeps the query, so the statement can be bound
// and run again. Pointers obtained earlier from the error or result getters are invalid
// afterwards.
Q_API void Q_sql_stmt_reset(Q_sql_stmt_t *stmt) {
    if (stmt == nullptr) {
        return;
    }
    stmt->rows.clear();
    stmt->pending_newrow = false;
    stmt->col_names.clear();
    stmt->result.clear();
    stmt->cursor = 0;
    stmt->error.clear();
    stmt->affected = 0;
}

Q_API bool Q_sql_stmt_bind_int16(Q_sql_stmt_t *stmt, int16_t v) {
    return Q_sql_stmt_bind_int64(stmt, v);
}
Q_API bool Q_sql_stmt_bind_int32(Q_sql_stmt_t *stmt, int32_t v) {
    return Q_sql_stmt_bind_int64(stmt, v);
}

Q_API bool Q_sql_stmt_bind_int64(Q_sql_stmt_t *stmt, int64_t v) {
    Value val;
    val.kind = Value::Int;
    val.i = v;
    return bind_value(stmt, std::move(val));
}

// A null pointer binds SQL NULL. The length comes from strlen, so text with embedded NULs has to
// go through Q_sql_stmt_bind_text_len.
Q_API bool Q_sql_stmt_bind_text(Q_sql_stmt_t *stmt, const char *v) {
    if (v == nullptr) {
        return Q_sql_stmt_bind_null(stmt);
    }
    return Q_sql_stmt_bind_text_len(stmt, v, strlen(v));
}

Q_API bool Q_sql_stmt_bind_text_len(Q_sql_stmt_t *stmt, const char *v, size_t len) {
    // Null with length 0 is accepted and binds empty text, which differs from the NULL that
    // Q_sql_stmt_bind_text makes of a null pointer.
    if (v == nullptr && len != 0) {
        return false;
    }
    try {
        Value val;
        val.kind = Value::Text;
        val.s.assign(v == nullptr ? "" : v, len);
        return bind_value(stmt, std::move(val));
    } catch (...) {
        return false;
    }
}

Q_API bool Q_sql_stmt_bind_null(Q_sql_stmt_t *stmt) {
    return bind_value(stmt, Value{});
}

// Sets a flag and leaves opening the row to the next bind. Repeated calls therefore count once,
// and a trailing call leaves no empty row behind. It fails before the first value, when there is
// no row to end.
Q_API bool Q_sql_stmt_bind_newrow(Q_sql_stmt_t *stmt) {
    if (stmt == nullptr || stmt->rows.empty()) {
        return false;
    }
    stmt->pending_newrow = true;
    return true;
}

// The text belongs to the statement, so copy it before a reset or destroy.
Q_API const char *Q_sql_stmt_error(const Q_sql_stmt_t *stmt) {
    return stmt == nullptr ? "" : stmt->error.c_str();
}

Q_API int64_t Q_sql_stmt_affected_rows(const Q_sql_stmt_t *stmt) {
    return stmt == nullptr ? 0 : stmt->affected;
}

// Moves to the next buffered row and must succeed once before the getters return data. With two
// rows the cursor goes 0, 1, 2, and the third call fails.
Q_API bool Q_sql_stmt_fetch(Q_sql_stmt_t *stmt) {
    if (stmt == nullptr || stmt->cursor >= stmt->result.size()) {
        if (stmt != nullptr) {
            // Parks the cursor one past the last row, so the getters stop returning that row's
            // values once fetch has reported the end.
            stmt->cursor = stmt->result.size() + 1;
        }
        return false;
    }
    stmt->cursor++;
    return true;
}

Q_API size_t Q_sql_stmt_result_rows(const Q_sql_stmt_t *stmt) {
    return stmt == nullptr ? 0 : stmt->result.size();
}

// Counted from the column names, not from a row, so it does not depend on rows having come back.
Q_API size_t Q_sql_stmt_result_cols(const Q_sql_stmt_t *stmt) {
    return stmt == nullptr ? 0 : stmt->col_names.size();
}

Q_API const char *Q_sql_stmt_result_col_name(const Q_sql_stmt_t *stmt, size_t col) {
    if (stmt == nullptr || col >= stmt->col_names.size()) {
        return nullptr;
    }
    return stmt->col_names[col].c_str();
}

// Also true without a current row or for a column out of range, so true alone does not prove a
// stored NULL.
Q_API bool Q_sql_stmt_result_isnull(const Q_sql_stmt_t *stmt, size_t col) {
    const Value *v = current(stmt, col);
    return v == nullptr || v->kind == Value::Null;
}

Q_API bool Q_sql_stmt_result_get_int16(const Q_sql_stmt_t *stmt, size_t col, int16_t *out) {
    int64_t n = 0;
    if (out == nullptr ||
        !get_int(stmt, col, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max(), &n)) {
        return false;
    }
    *out = static_cast<int16_t>(n);
    return true;
}

Q_API bool Q_sql_stmt_result_get_int32(const Q_sql_stmt_t *stmt, size_t col, int32_t *out) {
    int64_t n = 0;
    if (out == nullptr ||
        !get_int(stmt, col, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &n)) {
        return false;
    }
    *out = static_cast<int32_t>(n);
    return true;
}

Q_API bool Q_sql_stmt_result_get_int64(const Q_sql_stmt_t *stmt, size_t col, int64_t *out) {
    int64_t n = 0;
    if (out == nullptr ||
        !get_int(stmt, col, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &n)) {
        return false;
    }
    *out = n;
    return true;
}

// The pointer leads into the buffered result and lasts no longer than it does. For text with
// embedded NULs, take the length from Q_sql_stmt_result_get_len.
Q_API const char *Q_sql_stmt_result_get_text(const Q_sql_stmt_t *stmt, size_t col) {
    const Value *v = current(stmt, col);
    if (v == nullptr || v->kind == Value::Null) {
        return nullptr;
    }
    return v->s.c_str();
}

// NULL and empty text both give 0; Q_sql_stmt_result_isnull tells them apart.
Q_API size_t Q_sql_stmt_result_get_len(const Q_sql_stmt_t *stmt, size_t col) {
    const Value *v = current(stmt, col);
    if (v == nullptr || v->kind == Value::Null) {
        return 0;
    }
    return v->s.size();
}

} // extern "C"
