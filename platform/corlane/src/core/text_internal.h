// Text routines shared between core modules.
#ifndef CORLANE_CORE_TEXT_INTERNAL_H
#define CORLANE_CORE_TEXT_INTERNAL_H

#include <cstddef>
#include <string>
#include <string_view>

namespace corlane {

// Appends text justified by mode (see Q_str_justify) to out; false on an
// unknown mode (out untouched).
bool justify(std::string_view text, int mode, std::size_t width, char fill, std::string &out);

std::size_t utf8_count(std::string_view s);
// Byte offset of character n (s.size() when s has fewer).
std::size_t utf8_offset(std::string_view s, std::size_t n);

} // namespace corlane

#endif
