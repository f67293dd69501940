// Line primitives of the plain receipts.  Every length is counted in UTF-8
// characters and every cut falls on a character boundary, so a line never
// ends in half a euro sign and never exceeds the width.
#include "rcpt_plain_common.h"

namespace rcpt {

namespace {

// Looks at plain spaces only, which is enough for text that clean() has already been through. The
// result points into the caller's text and must not outlive it.
std::string_view trim_view(std::string_view s) {
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    return s;
}

// Cuts one line's worth off a cleaned text: the piece and the rest.
std::pair<std::string_view, std::string_view> split_long_line(std::string_view text, size_t width) {
    text = trim_view(text);
    // At width 10, "HELLO WORLD AGAIN" has its limit inside "WORLD"; the last space before it is
    // at 5, so the piece is "HELLO" and the rest "WORLD AGAIN".
    size_t end = char_offset(text, width);
    if (end >= text.size()) {
        return {text, {}};
    }
    // The break is looked for before the last column: a space that falls
    // exactly on the column after the width does not count.
    size_t sp = end > 0 ? text.rfind(' ', end - 1) : std::string_view::npos;
    if (sp != std::string_view::npos && sp > 0) {
        return {trim_view(text.substr(0, sp)), trim_view(text.substr(sp + 1))};
    }
    // No usable space: a long word is cut hard at the width, and its remainder starts the next
    // line.
    return {text.substr(0, end), trim_view(text.substr(end))};
}

void format_center_or_right(const Plain &p, std::string_view text, bool center, Lines &out) {
    // Each wrapped piece is padded by itself. When centering, an odd column goes to the right: 7
    // characters in 40 leave 33, so 16 spaces come first. No trailing spaces are added.
    for (auto &piece : wrap(text, p.width)) {
        size_t len = char_len(piece);
        size_t pad = p.width > len ? p.width - len : 0;
        out.push_back(std::string(center ? pad / 2 : pad, ' ') + piece);
    }
}

} // namespace

size_t clamp_width(unsigned width) {
    if (width == 0) {
        return kDefaultWidth;
    }
    // The explicit size_t is needed because width is unsigned int and the limits are size_t;
    // deduction from mixed types would not compile.
    return std::min<size_t>(std::max<size_t>(width, kMinWidth), kMaxWidth);
}

std::string clean(std::string_view s) {
    return trim(flatten_controls(s));
}

Lines wrap(std::string_view text, size_t width) {
    Lines out;
    std::string c = clean(text);
    // The views point into c, which therefore has to live until the loop ends; each piece is
    // copied into out.
    std::string_view rest = c;
    // Ends because every pass shortens rest. That needs a width of at least one: with zero the
    // piece would be empty and rest would never shrink.
    while (!rest.empty()) {
        auto [piece, next] = split_long_line(rest, width);
        out.emplace_back(piece);
        rest = next;
    }
    return out;
}

void format_left(const Plain &p, std::string_view text, Lines &out) {
    for (auto &piece : wrap(text, p.width)) {
        out.push_back(std::move(piece));
    }
}

void format_center(const Plain &p, std::string_view text, Lines &out) {
    format_center_or_right(p, text, true, out);
}

void format_right(const Plain &p, std::string_view text, Lines &out) {
    format_center_or_right(p, text, false, out);
}

void format_left_right(const Plain &p, std::string_view a0, std::string_view b0, std::string_view c0,
                       std::string_view d0, Lines &out) {
    std::string a = clean(a0);
    std::string b = clean(b0);
    std::string c = clean(c0);
    std::string d = clean(d0);
    // The 3 counts the space inside each pair and one between the pairs: four parts of 10
    // characters need 43 columns and are split at width 40. The nested calls pass empty labels, so
    // they cannot come back here.
    if (!a.empty() && !b.empty() && !c.empty() && !d.empty() &&
        p.width < char_len(a) + char_len(b) + char_len(c) + char_len(d) + 3) {
        // The two pairs do not share a line: one line each.
        format_left_right(p, {}, a, {}, b, out);
        format_left_right(p, {}, c, {}, d, out);
        return;
    }
    // A label whose text is empty is dropped, and a text without a label stands alone.
    std::string left = (!a.empty() && !b.empty()) ? a + " " + b : b;
    std::string right = (!c.empty() && !d.empty()) ? c + " " + d : d;
    if (left.empty() && right.empty()) {
        return;
    }
    if (left.empty()) {
        format_right(p, right, out);
        return;
    }
    if (right.empty()) {
        format_left(p, left, out);
        return;
    }
    size_t ll = char_len(left);
    size_t rl = char_len(right);
    // At width 10, "Coffee large" and "4.00" do not fit together: "Coffee" goes out first, then
    // the leftover joins the value as "large 4.00", right-aligned. If left fits a line by itself,
    // right follows alone.
    if (p.width < ll + 1 + rl) {
        auto [first, rest] = split_long_line(left, p.width);
        out.emplace_back(first);
        format_right(p, rest.empty() ? right : std::string(rest) + " " + right, out);
        return;
    }
    // The check above leaves room for at least one space in this gap.
    out.push_back(left + std::string(p.width - ll - rl, ' ') + right);
}

void format_left_prefix(const Plain &p, std::string_view prefix, std::string_view text, Lines &out) {
    std::string t = clean(text);
    if (t.empty()) {
        return;
    }
    format_left(p, std::string(prefix) + " " + t, out);
}

void add_money_text(const Plain &p, std::string_view label, const Opt &money, bool negative, Lines &out) {
    if (!money) {
        return;
    }
    format_lv(p, label, negative ? "- " + *money : *money, out);
}

void add_money(const Plain &p, std::string_view label, std::string_view amount, bool negative, Lines &out) {
    if (amount.empty()) {
        return;
    }
    add_money_text(p, label, format_money(amount, p.fmt), negative, out);
}

void add_block(const Plain &p, const char *name, const Lines &lines) {
    bool blank = true;
    size_t size = 0;
    for (const auto &l : lines) {
        blank = blank && trim(l).empty();
        // Counts one line end too many, which only makes the reserve slightly generous; the last
        // line gets no line end.
        size += l.size() + p.eol.size();
    }
    if (blank) {
        return;
    }
    std::string text;
    text.reserve(size);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            text += p.eol;
        }
        text += lines[i];
    }
    std::string key = block_key(p.customer, name);
    // Runs after the layout is done, so the alignment holds only while upper-casing keeps the
    // number of characters.
    text = upper_ascii(text);
    Q_hash_dict_insert_len(p.out, key.c_str(), text.data(), text.size());
}

} // namespace rcpt
