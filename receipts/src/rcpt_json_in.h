// Reading the JSON texts a receipt carries ("line_items", the processor's
// receipt data).  Every read goes through read_json so the parser can be
// swapped without touching the renderings.
#ifndef SLIPWELL_RCPT_JSON_IN_H
#define SLIPWELL_RCPT_JSON_IN_H

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace rcpt {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in a receipt's JSON input.
constexpr int kMaxJsonDepth = 64;

// The parsed document, or nullopt when the text is empty, is not JSON or
// nests deeper than kMaxJsonDepth.
std::optional<Json> read_json(std::string_view text);

// A member as text: strings as they are, numbers and booleans written out,
// anything else (absent, null, object, array) nullopt.
std::optional<std::string> json_text(const Json &obj, const char *key);

} // namespace rcpt

#endif
