/* CSV reading.
 *
 * Q_csv_parse reads delimiter-separated text into rows of cells:
 * - records end with LF or CR LF; a lone CR is an ordinary character;
 * - a cell that starts with the quote character is quoted: it ends at the
 *   next single quote character, may hold delimiters and line ends, and a
 *   doubled quote character inside stands for one; after the closing quote
 *   only the delimiter, the record end (or, with Q_CSV_TRIM, blanks) may
 *   follow;
 * - a quote character inside an unquoted cell is an ordinary character;
 * - completely empty lines are skipped; a UTF-8 byte order mark is skipped;
 * - with Q_CSV_TRIM blanks (space, tab) around every cell are dropped, and
 *   blanks before an opening quote are allowed; the text inside quotes is
 *   kept as it is.
 * The first record is the header (the column names) unless Q_CSV_NO_HEADER
 * is given.  Rows may have fewer or more cells than the header.
 *
 * Errors name the line: "line 4: quoted cell not closed (opened on line 2)".
 * Input above Q_CSV_MAX_INPUT bytes (64 MiB), with more than Q_CSV_MAX_CELLS
 * cells (16 Mi), or holding a NUL byte is refused.
 */
#ifndef CORLANE_CSV_H
#define CORLANE_CSV_H

#include <corlane/common.h>
#include <corlane/table.h>

Q_BEGIN_DECLS

typedef struct Q_csv Q_csv_t;

#define Q_CSV_TRIM 0x1u
#define Q_CSV_NO_HEADER 0x2u
#define Q_CSV_MAX_INPUT (64u * 1024u * 1024u)
#define Q_CSV_MAX_CELLS (16u * 1024u * 1024u)

/* Parses len bytes ((size_t)-1: up to the NUL).  quote 0 turns quoting off.
 * NULL on error, with the message in err. */
Q_API Q_csv_t *Q_csv_parse(const char *text, size_t len, char delim, char quote, unsigned flags, char *err,
                           size_t errlen);
Q_API void Q_csv_destroy(Q_csv_t *csv);

/* Data rows (the header not counted). */
Q_API size_t Q_csv_num_rows(const Q_csv_t *csv);
/* Columns of the header; without a header, the widest row's cell count. */
Q_API size_t Q_csv_num_columns(const Q_csv_t *csv);
/* A header cell; NULL past the end or without a header. */
Q_API const char *Q_csv_header(const Q_csv_t *csv, size_t col);
/* The index of the first column whose name equals name without regard to
 * ASCII letter case, or (size_t)-1. */
Q_API size_t Q_csv_column_index(const Q_csv_t *csv, const char *name);
/* Cells of one data row. */
Q_API size_t Q_csv_row_cells(const Q_csv_t *csv, size_t row);
/* A cell by column number: "" for a column the header has but the row
 * lacks; NULL for a row or column beyond both. */
Q_API const char *Q_csv_cell(const Q_csv_t *csv, size_t row, size_t col);
/* A cell by column name (see Q_csv_column_index); NULL when there is no
 * such column or row. */
Q_API const char *Q_csv_cell_by_name(const Q_csv_t *csv, size_t row, const char *name);

/* A table of the parsed text: the header's names as columns (a repeated or
 * empty name gets "_2", "_3"... / "column_N" so that every cell keeps a
 * column; cells beyond the header go to columns "column_N", N counting from
 * 1).  Without a header the columns are "column_1"...  Cells that a row
 * lacks within the header are set to "".  NULL on error. */
Q_API Q_table_t *Q_table_from_csv(const char *text, size_t len, char delim, char quote, unsigned flags,
                                  char *err, size_t errlen);

Q_END_DECLS

#endif
