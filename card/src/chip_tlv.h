// Chip data: hex BER-TLV text to a map of tag (upper-case hex) to value
// (upper-case hex).  Every caller in the library goes through this one
// function.
#ifndef PANVY_CHIP_TLV_H
#define PANVY_CHIP_TLV_H

#include <map>
#include <string>
#include <string_view>

namespace panvy {

using TagMap = std::map<std::string, std::string>;

// Blanks are ignored.  Constructed tags are kept and their contents read
// as well; the first occurrence of a tag wins; 00 and FF bytes between
// objects are padding.  False with a message for odd or non-hex text, a
// truncated tag or length, indefinite or over-long lengths, or a value
// running past the end.
bool parse_chip_tlv(std::string_view hex, TagMap &out, std::string &err);

// The value of a tag, empty when absent.
inline const std::string &tag_value(const TagMap &m, const char *tag) {
    static const std::string empty;
    auto it = m.find(tag);
    return it == m.end() ? empty : it->second;
}

} // namespace panvy

#endif
