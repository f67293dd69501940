// Line primitives of the plain receipts: wrapping, aligned and two-column
// lines, money lines and block storing.  Shared by the generic and the
// processor layouts.
#ifndef SLIPWELL_RCPT_PLAIN_COMMON_H
#define SLIPWELL_RCPT_PLAIN_COMMON_H

#include "rcpt_base.h"

namespace rcpt {

using Lines = std::vector<std::string>;

struct Plain {
    Q_hash_dict_t *out;
    const Q_hash_dict_t *in;
    std::string eol;
    size_t width;
    Q_rcpt_fmt_t fmt;
    bool customer;
};

constexpr size_t kMinWidth = 10;
constexpr size_t kMaxWidth = 255;
constexpr size_t kDefaultWidth = 40;

// 0 means the default; anything else is clamped to kMinWidth..kMaxWidth.
size_t clamp_width(unsigned width);

// Control characters to spaces, then trimmed.
std::string clean(std::string_view s);
// The cleaned text cut into pieces of at most width characters, at the last
// space that fits or, without one, after width characters.
Lines wrap(std::string_view text, size_t width);

void format_left(const Plain &p, std::string_view text, Lines &out);
void format_center(const Plain &p, std::string_view text, Lines &out);
void format_right(const Plain &p, std::string_view text, Lines &out);
// Left label and text, right label and text (see the layout rules).
void format_left_right(const Plain &p, std::string_view a, std::string_view b, std::string_view c,
                       std::string_view d, Lines &out);
// Label at the left, value at the right; nothing without a value.
inline void format_lv(const Plain &p, std::string_view label, std::string_view value, Lines &out) {
    if (!clean(value).empty()) {
        format_left_right(p, {}, label, {}, value, out);
    }
}
void format_left_prefix(const Plain &p, std::string_view prefix, std::string_view text, Lines &out);
// label ... money text of amount ("- " before it when negative); nothing when
// the amount is empty or unreadable.
void add_money(const Plain &p, std::string_view label, std::string_view amount, bool negative, Lines &out);
// label ... an already formatted money text, when there is one.
void add_money_text(const Plain &p, std::string_view label, const Opt &money, bool negative, Lines &out);
// Joins the lines, upper-cases them and stores the block, unless it is blank.
void add_block(const Plain &p, const char *name, const Lines &lines);

} // namespace rcpt

#endif
