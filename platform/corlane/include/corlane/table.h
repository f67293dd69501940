/* Tables: rows of named cells, the shape of every report this system sends
 * (CSV text, JSON arrays).
 *
 * A table has an ordered list of column names (unique, compared exactly) and
 * rows of cells.  A cell is either set (a string, possibly empty) or unset;
 * the getters answer NULL for unset cells, and writers show them as empty
 * (CSV) or leave them out as they document.  Rows and columns count from 0.
 *
 * Tables are not locked: the owner serialises access.  Returned strings stay
 * valid until the cell is set again or the table is destroyed.
 */
#ifndef CORLANE_TABLE_H
#define CORLANE_TABLE_H

#include <corlane/common.h>
#include <corlane/dict.h>

Q_BEGIN_DECLS

typedef struct Q_table Q_table_t;

Q_API Q_table_t *Q_table_create(void);
Q_API void Q_table_destroy(Q_table_t *t);

/* The column's index; a new column is appended (existing rows get an unset
 * cell).  (size_t)-1 for a NULL name. */
Q_API size_t Q_table_add_column(Q_table_t *t, const char *name);
/* The index of a column, or (size_t)-1. */
Q_API size_t Q_table_column_index(const Q_table_t *t, const char *name);
Q_API size_t Q_table_num_columns(const Q_table_t *t);
/* NULL past the end. */
Q_API const char *Q_table_column_name(const Q_table_t *t, size_t col);

/* Appends an empty row and answers its index. */
Q_API size_t Q_table_add_row(Q_table_t *t);
Q_API size_t Q_table_num_rows(const Q_table_t *t);

/* Sets a cell by column name (the column is added when new) or by index
 * (the column must exist).  A NULL value unsets the cell.  False for a row
 * or column out of range. */
Q_API bool Q_table_set(Q_table_t *t, size_t row, const char *column, const char *value);
Q_API bool Q_table_set_at(Q_table_t *t, size_t row, size_t col, const char *value);
/* Appends a row holding every pair of the dictionary, in its order; new
 * keys become new columns.  Answers the row's index, (size_t)-1 on error. */
Q_API size_t Q_table_add_row_dict(Q_table_t *t, const Q_hash_dict_t *d);

/* The cell's text; NULL when unset or out of range. */
Q_API const char *Q_table_get(const Q_table_t *t, size_t row, const char *column);
Q_API const char *Q_table_get_at(const Q_table_t *t, size_t row, size_t col);

/* CSV output flags (bit set):
 *   Q_TABLE_CSV_HEADER    (1) the first line holds the column names
 *   Q_TABLE_CSV_CRLF      (2) lines end with CR LF (default LF)
 *   Q_TABLE_CSV_QUOTE_ALL (4) every cell is quoted
 * A cell is quoted when it holds the delimiter, the quote character, CR or
 * LF, or starts or ends with a blank (so that a trimming reader keeps them);
 * quote characters inside are doubled.  Every line, the last included, ends
 * with the line end; an empty cell alone on its line is written as two quote
 * characters, so that the line is not empty.  A quote of 0 means '"'.  Returns a new string (Q_free),
 * "" for a table without rows (and without header), NULL on a bad delimiter
 * (0, CR, LF, or equal to the quote). */
#define Q_TABLE_CSV_HEADER 0x1u
#define Q_TABLE_CSV_CRLF 0x2u
#define Q_TABLE_CSV_QUOTE_ALL 0x4u
Q_API char *Q_table_write_csv(const Q_table_t *t, char delim, char quote, unsigned flags);

Q_END_DECLS

#endif
