// Reading the JSON texts a receipt carries ("line_items", the processor's
// receipt data) with corlane's reader.
#ifndef SLIPWELL_RCPT_JSON_IN_H
#define SLIPWELL_RCPT_JSON_IN_H

#include <corlane/json.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rcpt {

struct JsonDel {
    void operator()(Q_json_t *j) const { Q_json_destroy(j); }
};
using JsonPtr = std::unique_ptr<Q_json_t, JsonDel>;

// The parsed document, or null when the text is empty or unreadable.  Bytes
// that are not UTF-8 read as U+FFFD; nesting is bounded by the reader.
JsonPtr read_json(std::string_view text);

// A member as text: strings, numbers (as sent) and booleans; nullopt for
// anything else or an absent member.
std::optional<std::string> json_text(const Q_json_t *obj, const char *key);

} // namespace rcpt

#endif
