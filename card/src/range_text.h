// Range text: parsing entries and writing them back in entry form.
#ifndef PANVY_RANGE_TEXT_H
#define PANVY_RANGE_TEXT_H

#include "bin_list.h"

#include <string>
#include <string_view>
#include <vector>

namespace panvy {

// The short card type table of range texts and RID/AID files (0 unknown).
uint32_t short_cardtype(std::string_view name);

// One entry (no blanks, no ";").  False with the message in err.
bool parse_entry(std::string_view text, uint32_t default_cardtype, BinEntry &e, std::string &err);

// A whole range text; all or nothing.  "Range data is empty" for empty
// text and "no ranges specified" when it holds no entry.
bool parse_range_text(std::string_view text, uint32_t default_cardtype, std::vector<BinEntry> &out,
                      std::string &err);

// Entry form: bounds with trailing (0, 9) pairs dropped, lengths, type name,
// PC level when not 0.
std::string entry_form(const BinEntry &e);

} // namespace panvy

#endif
