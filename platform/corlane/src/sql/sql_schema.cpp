// Schema helpers (table descriptions turned into CREATE TABLE) and the
// time-and-random id generator.
#include "sql/sql_internal.h"

#include <corlane/clock.h>

#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <random>

using corlane::sql::set_err;

namespace {

// One column as it will appear in CREATE TABLE. max_len reaches the SQL for text columns only.
struct Column {
    std::string name;
    Q_sql_coltype_t type;
    size_t max_len;
};

// Wraps a name in double quotes and doubles each quote inside it, so a"b becomes "a""b" and the
// name cannot end the quoting early. Table, column and key names in the CREATE TABLE text all go
// through here.
std::string quote_ident(const std::string &name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

uint64_t random_u64() {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v) != 1) {
        // One generator per thread, seeded on first use, so concurrent callers share no state and
        // need no lock.
        static thread_local std::mt19937_64 fallback{std::random_device{}()};
        v = fallback();
    }
    return v;
}

} // namespace

// A table description built up call by call and turned into SQL by Q_sql_table_execute. Names in
// pk are also in cols, because Q_sql_table_add_pk_col refuses unknown ones.
struct Q_sql_table {
    // Borrowed: destroying the table does not free the pool. It may be null as long as execute is
    // given a transaction.
    Q_sql_connpool_t *pool = nullptr;
    std::string name;
    std::vector<Column> cols;
    std::vector<std::string> pk;
};

extern "C" {

Q_API Q_sql_table_t *Q_sql_table_create(Q_sql_connpool_t *pool, const char *name) {
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    try {
        auto *t = new Q_sql_table;
        t->pool = pool;
        t->name = name;
        return t;
    } catch (...) {
        return nullptr;
    }
}

Q_API void Q_sql_table_destroy(Q_sql_table_t *table) {
    delete table;
}

Q_API bool Q_sql_table_add_col(Q_sql_table_t *table, const char *name, Q_sql_coltype_t type, size_t max_len) {
    if (table == nullptr || name == nullptr || *name == '\0') {
        return false;
    }
    // The switch in Q_sql_table_execute has no default branch, so a type let through here without
    // a case there would yield a column with no type. A new type needs both places changed.
    if (type != Q_SQL_COL_INT16 && type != Q_SQL_COL_INT32 && type != Q_SQL_COL_INT64 &&
        type != Q_SQL_COL_TEXT) {
        return false;
    }
    // The length is written out as VARCHAR(n), so text needs a nonzero one. Integer columns may
    // pass 0.
    if (type == Q_SQL_COL_TEXT && max_len == 0) {
        return false;
    }
    for (const Column &c : table->cols) {
        if (c.name == name) {
            return false;
        }
    }
    try {
        table->cols.push_back(Column{name, type, max_len});
        return true;
    } catch (...) {
        return false;
    }
}

Q_API bool Q_sql_table_add_pk_col(Q_sql_table_t *table, const char *name) {
    if (table == nullptr || name == nullptr) {
        return false;
    }
    // The column must already have been added, so add_col calls come before this one. The order of
    // these calls becomes the column order of the key.
    bool known =
        std::any_of(table->cols.begin(), table->cols.end(), [&](const Column &c) { return c.name == name; });
    bool dup = std::find(table->pk.begin(), table->pk.end(), name) != table->pk.end();
    if (!known || dup) {
        return false;
    }
    try {
        table->pk.emplace_back(name);
        return true;
    } catch (...) {
        return false;
    }
}

Q_API Q_sql_error_t Q_sql_table_execute(Q_sql_table_t *table, Q_sql_trans_t *trans, char *err,
                                        size_t errlen) {
    // Either a transaction or the table's own pool is enough to run on; without both there is
    // nowhere to send the statement.
    if (table == nullptr || table->cols.empty() || (trans == nullptr && table->pool == nullptr)) {
        set_err(err, errlen, "table without columns or without a pool");
        return Q_SQL_ERROR_INVALID_USE;
    }
    try {
        // SMALLINT/INT/BIGINT rather than INTEGER: a lone INTEGER primary key
        // would become the row id, which changes NULL and type handling.
        std::string sql = "CREATE TABLE " + quote_ident(table->name) + " (";
        for (size_t i = 0; i < table->cols.size(); i++) {
            const Column &c = table->cols[i];
            if (i != 0) {
                sql += ", ";
            }
            sql += quote_ident(c.name);
            switch (c.type) {
            case Q_SQL_COL_INT16:
                sql += " SMALLINT";
                break;
            case Q_SQL_COL_INT32:
                sql += " INT";
                break;
            case Q_SQL_COL_INT64:
                sql += " BIGINT";
                break;
            case Q_SQL_COL_TEXT:
                sql += " VARCHAR(" + std::to_string(c.max_len) + ")";
                break;
            }
        }
        // The key is a table-level clause, which allows several columns: id and seq give , PRIMARY
        // KEY ("id", "seq").
        if (!table->pk.empty()) {
            sql += ", PRIMARY KEY (";
            for (size_t i = 0; i < table->pk.size(); i++) {
                // The parentheses matter: without them the name would belong to the empty-string
                // branch alone, and later key columns would add just a comma.
                sql += (i != 0 ? ", " : "") + quote_ident(table->pk[i]);
            }
            sql += ")";
        }
        sql += ")";
        // The deleter frees the statement on each way out, including an exception. It must outlive
        // the set_err call below, which reads the error text stored in it.
        std::unique_ptr<Q_sql_stmt_t, void (*)(Q_sql_stmt_t *)> stmt(Q_sql_stmt_create(sql.c_str()),
                                                                     Q_sql_stmt_destroy);
        Q_sql_error_t e = corlane_sql_run(table->pool, trans, stmt.get());
        if (e != Q_SQL_ERROR_NONE) {
            // The message goes through "%s" because it may quote a name containing a percent sign.
            set_err(err, errlen, "%s", Q_sql_stmt_error(stmt.get()));
        }
        return e;
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return Q_SQL_ERROR_NOMEM;
    }
}

// Looks in SQLite's own catalogue, where views and indexes have other types and so do not count.
// False also covers a failed query or bad arguments, so it does not prove that the table is
// absent.
Q_API bool Q_sql_table_exists(Q_sql_connpool_t *pool, const char *name) {
    if (pool == nullptr || name == nullptr) {
        return false;
    }
    std::unique_ptr<Q_sql_stmt_t, void (*)(Q_sql_stmt_t *)> stmt(
        Q_sql_stmt_create("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"),
        Q_sql_stmt_destroy);
    // The name is bound as a value, so it needs no quoting here, unlike in CREATE TABLE.
    if (!stmt || !Q_sql_stmt_bind_text(stmt.get(), name)) {
        return false;
    }
    return Q_sql_connpool_execute(pool, stmt.get()) == Q_SQL_ERROR_NONE &&
           Q_sql_stmt_result_rows(stmt.get()) > 0;
}

Q_API int64_t Q_sql_gen_timerand_id(Q_sql_connpool_t *pool, unsigned digits) {
    (void)pool; // SQLite integers are 64-bit whatever the pool
    // Eighteen digits is the most that always fits: 10^18 - 1 is below the int64_t limit of about
    // 9.22 * 10^18, while nineteen nines are not.
    if (digits == 0 || digits > 18) {
        digits = 18;
    }
    // Up to nine random digits; digits beyond those carry the time, so long
    // ids drawn in different seconds never meet.
    unsigned rdig = std::min(digits, 9u);
    // With 12 digits this leaves 3 for the time and 9 random. With 9 or fewer it is 0, so tmod is
    // 1, t is 0 and the id is purely random.
    unsigned tdig = digits - rdig;
    auto pow10 = [](unsigned n) {
        int64_t p = 1;
        while (n-- > 0) {
            p *= 10;
        }
        return p;
    };
    int64_t tmod = pow10(tdig);
    int64_t rmod = pow10(rdig);
    int64_t now = Q_time();
    // Keeps the low tdig digits of the clock. For 12 digits and a time of 1700000123, t is 123 and
    // the id is 123 followed by nine random digits.
    int64_t t = (now < 0 ? -now : now) % tmod;
    for (;;) {
        int64_t r = static_cast<int64_t>(random_u64() % static_cast<uint64_t>(rmod));
        int64_t id = t * rmod + r;
        // Zero is not handed out. It can come up when t is 0, and another random draw then
        // replaces it. Small results have fewer digits than asked for, since nothing pads them.
        if (id != 0) {
            return id;
        }
    }
}

} // extern "C"
