// Feeds arbitrary bytes to the CSV reader; whatever parses is turned into a
// table, written as CSV and read again, and must give the same cells.
#include <corlane/common.h>
#include <corlane/csv.h>
#include <corlane/table.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Checks that the CSV reader and the table writer agree: text that parses must survive being
// written and read again with the same rows and cells. The first byte picks the options and the
// rest is the text; any broken expectation aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const char delims[] = {',', ';', '\t', '|'};
    // For example, 0x16 gives a tab as delimiter, flags 1 and the single quote.
    char delim = delims[data[0] & 3];
    unsigned flags = (data[0] >> 2) & 3;
    char quote = (data[0] & 0x10) != 0 ? '\'' : '"';
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;

    char err[256];
    Q_csv_t *csv = Q_csv_parse(text, len, delim, quote, flags, err, sizeof err);
    if (csv == nullptr) {
        if (err[0] == '\0') {
            abort();
        }
        return 0;
    }
    for (size_t r = 0; r < Q_csv_num_rows(csv); ++r) {
        // Runs past the last column on purpose: a read out of range must be harmless.
        for (size_t c = 0; c <= Q_csv_num_columns(csv) + 1; ++c) {
            (void)Q_csv_cell(csv, r, c);
        }
        (void)Q_csv_cell_by_name(csv, r, Q_csv_header(csv, 0));
    }
    Q_csv_destroy(csv);

    Q_table_t *t = Q_table_from_csv(text, len, delim, quote, flags, err, sizeof err);
    if (t == nullptr) {
        abort(); // parsed once, must parse again
    }
    char *out = Q_table_write_csv(t, delim, quote, Q_TABLE_CSV_HEADER);
    if (out == nullptr) {
        abort();
    }
    // The writer returns no length, hence the -1. The row counts match only if the header line is
    // not counted as data.
    Q_csv_t *back = Q_csv_parse(out, static_cast<size_t>(-1), delim, quote, 0, err, sizeof err);
    if (back == nullptr || Q_csv_num_rows(back) != Q_table_num_rows(t)) {
        abort();
    }
    for (size_t r = 0; r < Q_table_num_rows(t); ++r) {
        for (size_t c = 0; c < Q_table_num_columns(t); ++c) {
            const char *want = Q_table_get_at(t, r, c);
            const char *got = Q_csv_cell(back, r, c);
            // A null cell is written as empty text, so the two compare equal.
            if (got == nullptr || std::strcmp(want == nullptr ? "" : want, got) != 0) {
                abort();
            }
        }
    }
    Q_csv_destroy(back);
    Q_free(out);
    Q_table_destroy(t);
    return 0;
}
