/*
 * Cuts a text into records by moving one position forward, counting lines as it goes. Callers
 * repeat next() until it returns false, then look at error() to tell the end from bad input. The
 * text is viewed, not copied, so it must outlive the reader. csv_column finds a column in a header
 * record already read.
 */
#include "csv_reader.h"

#include "text_util.h"

namespace panvy {

CsvReader::CsvReader(std::string_view text) : text_(text) {
    // Left in place, the mark would become part of the first header name and csv_column would miss
    // that column.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
        pos_ = 3;
    }
}

bool CsvReader::next(std::vector<std::string> &fields) {
    size_t used = 0;
    // Reuses the strings the caller's vector already holds, sparing allocations between records;
    // the resize at the end drops leftovers from a longer record.
    auto field = [&]() -> std::string & {
        if (used == fields.size()) {
            fields.emplace_back();
        }
        std::string &f = fields[used++];
        f.clear();
        return f;
    };
    const size_t n = text_.size();
    // Skip blank lines.
    while (pos_ < n && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
        if (text_[pos_] == '\n') {
            ++next_line_;
        }
        ++pos_;
    }
    if (pos_ >= n) {
        fields.clear();
        return false;
    }
    // Fixed at the start of the record, because next_line_ runs ahead when a quoted field contains
    // line ends.
    line_ = next_line_;
    for (;;) {
        std::string &f = field();
        if (pos_ < n && text_[pos_] == '"') {
            ++pos_;
            for (;;) {
                size_t q = text_.find('"', pos_);
                if (q == std::string_view::npos) {
                    err_ = strf("unclosed quote in the record of line %zu", line_);
                    fields.clear();
                    return false;
                }
                std::string_view chunk = text_.substr(pos_, q - pos_);
                for (char c : chunk) {
                    if (c == '\n') {
                        ++next_line_;
                    }
                }
                f.append(chunk);
                pos_ = q + 1;
                // A doubled quote stands for one: for "a""b" the first chunk is a, a quote is
                // added, and the search resumes at b.
                if (pos_ < n && text_[pos_] == '"') {
                    f.push_back('"');
                    ++pos_;
                    continue;
                }
                break;
            }
            if (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\n' && text_[pos_] != '\r') {
                err_ = strf("text after a closing quote in the record of line %zu", line_);
                fields.clear();
                return false;
            }
        } else {
            size_t end = pos_;
            while (end < n && text_[end] != ',' && text_[end] != '\n' && text_[end] != '\r') {
                ++end;
            }
            f.assign(text_.substr(pos_, end - pos_));
            pos_ = end;
        }
        // Going round again after a comma means "a," yields two fields, the second one empty.
        if (pos_ < n && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        // End of record.
        if (pos_ < n && text_[pos_] == '\r') {
            ++pos_;
        }
        if (pos_ < n && text_[pos_] == '\n') {
            ++pos_;
            ++next_line_;
        }
        break;
    }
    fields.resize(used);
    return true;
}

int csv_column(const std::vector<std::string> &header, std::string_view name) {
    for (size_t i = 0; i < header.size(); ++i) {
        if (iequals(trim(header[i]), name)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace panvy
