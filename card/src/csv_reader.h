// A small CSV reader for the BIN and RID/AID tables: comma separated,
// double-quoted fields with doubled quotes inside, LF or CRLF line ends.
// Blank lines are skipped and a leading UTF-8 byte order mark is ignored.
// A quote that is never closed, or text after a closing quote, is an error.
#ifndef PANVY_CSV_READER_H
#define PANVY_CSV_READER_H

#include <string>
#include <string_view>
#include <vector>

namespace panvy {

class CsvReader {
  public:
    explicit CsvReader(std::string_view text);
    // Reads the next record into fields.  False at the end or on an error
    // (then error() is not empty).
    bool next(std::vector<std::string> &fields);
    const std::string &error() const { return err_; }
    // 1-based line of the record last read.
    size_t line() const { return line_; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t line_ = 0;
    size_t next_line_ = 1;
    std::string err_;
};

// Index of a header column (exact name, any case), or -1.
int csv_column(const std::vector<std::string> &header, std::string_view name);

} // namespace panvy

#endif
