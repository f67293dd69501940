// The EMV tag table: each known tag's data format and name.
#ifndef TELVAR_TAGS_HPP
#define TELVAR_TAGS_HPP

#include <string_view>

namespace telvar {

// Table flags.
inline constexpr unsigned kTemplate = 0x1;  // constructed; its data objects join a flat tag set
inline constexpr unsigned kSensitive = 0x2; // card data: masked in dumps

struct TagInfo {
    const char *tag; // upper-case hex
    int format;      // Q_TLV_FMT_*
    unsigned flags;
    const char *name;
};

// The entry of an upper-case tag, or nullptr.
const TagInfo *find_tag(std::string_view tag);

} // namespace telvar

#endif
