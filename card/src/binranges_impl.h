// The BIN range tables record, shared by the table modules and the card.
#ifndef PANVY_BINRANGES_IMPL_H
#define PANVY_BINRANGES_IMPL_H

#include "bin_list.h"

#include <panvy/binranges.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace panvy {

struct RaidRow {
    std::string key; // as first written
    uint32_t cardtype = 0;
    std::string name;
    std::string cl_name;
    uint32_t interfaces = 0; // 1 contact, 2 contactless
    int fallback = 0;        // 0 unset, 1 yes, 2 no
    int commondebit = 0;
};

class RaidTable {
  public:
    const std::vector<RaidRow> &rows() const { return rows_; }
    size_t size() const { return rows_.size(); }
    // The row of exactly this key (any case), or NULL.
    const RaidRow *find(std::string_view key) const;
    // Merges gathered rows: non-zero and non-empty values replace the
    // stored ones, interface bits are added.
    void merge(const std::vector<RaidRow> &rows);
    void clear() {
        rows_.clear();
        index_.clear();
    }

  private:
    std::vector<RaidRow> rows_;
    std::unordered_map<std::string, size_t> index_; // upper-case key -> row
};

// True for an AID that begins one of the US common debit AIDs.
bool is_us_common_debit_aid(std::string_view aid);

} // namespace panvy

struct QC_binranges {
    const QC_binranges *parent = nullptr;
    panvy::BinList ranges;
    panvy::BinList pclevel;
    panvy::BinList global;
    panvy::RaidTable raids;
    uint32_t supported = 0;
};

#endif
