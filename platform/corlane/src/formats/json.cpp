// JSON documents.  The text is tokenised and checked by nlohmann-json's
// event (SAX) parser, which is iterative and so cannot exhaust the stack; the
// tree is our own record so that node pointers stay valid while siblings
// are added, and so that numbers keep the text the sender wrote.
#include <corlane/fs.h>
#include <corlane/json.h>

#include "core/util.h"
#include "fileio.h"
#include "utf8.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

using corlane::fmt::set_err;

// One node of the tree. A parent owns its children through kids, while parent is only a back
// pointer, so the two must change together: detach, Q_json_set, Q_json_append and
// Builder::add_node are where that link is made or cut. A node with a null parent is a root, and
// whoever holds its raw pointer has to destroy it or hand it to a container.
struct Q_json {
    Q_json_type_t type = Q_JSON_NULL;
    // Strings are held unescaped, and write_string adds the escapes on output. Number and boolean
    // text is written out verbatim, so it must already be valid JSON.
    std::string text; // string value, number text, or "true"/"false"
    std::string key;  // member name while held by an object
    Q_json *parent = nullptr;
    std::vector<std::unique_ptr<Q_json>> kids;

    // A fresh number or boolean gets a default text because write_node prints that text as it
    // stands; an empty one would leave a gap in the output.
    explicit Q_json(Q_json_type_t t) : type(t) {
        if (t == Q_JSON_NUMBER) {
            text = "0";
        } else if (t == Q_JSON_BOOL) {
            text = "false";
        }
    }

    // Iterative, so that a deep tree built by a caller cannot exhaust the
    // stack on destruction.
    ~Q_json() {
        // Children move to a heap list before their owner dies. When n goes out of scope its kids
        // are already empty, so the destructor it triggers has nothing to descend into and nesting
        // stays at one level however deep the tree is.
        std::vector<std::unique_ptr<Q_json>> work;
        for (auto &k : kids) {
            work.push_back(std::move(k));
        }
        kids.clear();
        while (!work.empty()) {
            auto n = std::move(work.back());
            work.pop_back();
            for (auto &k : n->kids) {
                work.push_back(std::move(k));
            }
            n->kids.clear();
        }
    }

    bool container() const { return type == Q_JSON_OBJECT || type == Q_JSON_ARRAY; }
};

namespace {

using njson = nlohmann::json;

// Accepts exactly the JSON number grammar, with no surrounding space. "-0.5e+3" passes; "+1",
// ".5", "1." and "1e" fail because a digit is required at those points.
bool is_json_number(std::string_view s) {
    size_t i = 0;
    // The bounds check lets callers probe one past the end, so an empty string or a lone "-"
    // simply yields false.
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (i < s.size() && s[i] == '-') {
        ++i;
    }
    if (!digit(i)) {
        return false;
    }
    // A leading zero must stand alone. For "01" the scan stops at index 1, finds neither a point
    // nor an exponent, and the final length check rejects it.
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit(i)) {
            ++i;
        }
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digit(i)) {
            return false;
        }
        while (digit(i)) {
            ++i;
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        if (!digit(i)) {
            return false;
        }
        while (digit(i)) {
            ++i;
        }
    }
    return i == s.size();
}

// Builds our tree from the parser's events.
class Builder {
  public:
    std::unique_ptr<Q_json> root;
    // Set when open refuses a level. The parser raises no parse_error for a handler that returns
    // false, so error stays empty and this flag is what tells read_text the reason.
    bool too_deep = false;
    std::string error;
    size_t error_byte = 0;

    // The handlers from here to parse_error are called by sax_parse in document order; returning
    // false from one of them stops the parse.
    bool null() { return add(std::make_unique<Q_json>(Q_JSON_NULL)); }
    bool boolean(bool v) {
        auto n = std::make_unique<Q_json>(Q_JSON_BOOL);
        n->text = v ? "true" : "false";
        return add(std::move(n));
    }
    // Integers that fit the parser's integer types reach us as values; their
    // text has only one spelling, so printing them back gives the sender's.
    bool number_integer(njson::number_integer_t v) { return number(std::to_string(v)); }
    bool number_unsigned(njson::number_unsigned_t v) { return number(std::to_string(v)); }
    // The parsed double is ignored in favour of the source text, so 1.10 keeps its trailing zero.
    // Integers too large for the 64-bit types also arrive here, with their digits intact.
    bool number_float(njson::number_float_t, const std::string &s) { return number(s); }
    bool string(std::string &s) {
        auto n = std::make_unique<Q_json>(Q_JSON_STRING);
        n->text = std::move(s);
        return add(std::move(n));
    }
    bool binary(njson::binary_t &) { return false; }
    bool start_object(std::size_t) { return open(Q_JSON_OBJECT); }
    bool key(std::string &k) {
        // Held until the event for the member's value arrives. add_node uses it up before a nested
        // object can report names of its own.
        pending_key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Q_JSON_ARRAY); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) {
        error_byte = position;
        std::string_view w = ex.what();
        // Drop the parser's own "[...] parse error at line L, column C: "
        // prefix: line and position are reported separately.
        size_t col = w.find("column ");
        // Messages without a column, such as the one for a number overflow, carry just the
        // bracketed id, so the cut is made after "] " instead. If neither mark is found the
        // message is kept whole.
        size_t colon = col == std::string_view::npos ? w.find("] ") : w.find(": ", col);
        if (colon != std::string_view::npos) {
            w.remove_prefix(colon + 2);
        }
        error = std::string(w);
        return false;
    }

  private:
    // A container whose closing bracket has not been read yet. The map finds a repeated name
    // without scanning kids for every new member.
    struct Open {
        Q_json *node;
        std::unordered_map<std::string, Q_json *> members; // objects only
    };
    // The containers around the current position, outermost first; the last one is the parent of
    // the next value.
    std::vector<Open> stack;
    std::string pending_key;

    bool number(std::string s) {
        auto n = std::make_unique<Q_json>(Q_JSON_NUMBER);
        n->text = std::move(s);
        return add(std::move(n));
    }

    // Hangs a finished scalar or a newly opened container on the innermost open container, or
    // makes it the root when none is open. The raw pointer returned stays good after the move
    // because the node itself does not change address.
    Q_json *add_node(std::unique_ptr<Q_json> n) {
        Q_json *raw = n.get();
        if (stack.empty()) {
            root = std::move(n);
            return raw;
        }
        Open &top = stack.back();
        raw->parent = top.node;
        if (top.node->type == Q_JSON_OBJECT) {
            auto it = top.members.find(pending_key);
            if (it != top.members.end()) {
                // A repeated name keeps its first place and takes the last
                // value.
                Q_json *old = it->second;
                // For {"a":1,"b":2,"a":3} the result is a=3, b=2. Assigning to the slot destroys
                // the old value and its subtree; that value is already closed, so no entry of the
                // stack points into it.
                for (auto &k : top.node->kids) {
                    if (k.get() == old) {
                        raw->key = std::move(pending_key);
                        k = std::move(n);
                        break;
                    }
                }
                it->second = raw;
                return raw;
            }
            // The name is copied here and moved on the next line, since both the node and the map
            // need their own string. Swapping the two would leave the node with a moved-from name.
            raw->key = pending_key;
            top.members.emplace(std::move(pending_key), raw);
        }
        top.node->kids.push_back(std::move(n));
        return raw;
    }

    bool add(std::unique_ptr<Q_json> n) {
        add_node(std::move(n));
        return true;
    }

    bool open(Q_json_type_t t) {
        // Tested before the node is made: with Q_JSON_MAX_DEPTH containers already open, one more
        // is refused, so exactly that many levels are allowed.
        if (stack.size() >= Q_JSON_MAX_DEPTH) {
            too_deep = true;
            return false;
        }
        Q_json *raw = add_node(std::make_unique<Q_json>(t));
        stack.push_back(Open{raw, {}});
        return true;
    }

    bool close() {
        stack.pop_back();
        return true;
    }
};

// Offset of the bracket that opens level Q_JSON_MAX_DEPTH + 1, found by a
// plain scan that skips strings (and comments when they are allowed).
size_t deep_offset(std::string_view s, bool comments) {
    // The parser accepted everything before the offending bracket, so the scan can count brackets
    // without checking that they match.
    size_t depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                // Skips the escaped character too, so that \" does not end the string.
                if (s[i] == '\\') {
                    ++i;
                }
            }
        } else if (comments && c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') {
                ++i;
            }
        } else if (comments && c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t e = s.find("*/", i + 2);
            // Leaves i on the closing slash, and the loop's own step moves past it. An
            // unterminated comment ends the scan.
            i = e == std::string_view::npos ? s.size() : e + 1;
        } else if (c == '[' || c == '{') {
            if (++depth > Q_JSON_MAX_DEPTH) {
                return i;
            }
        } else if (c == ']' || c == '}') {
            if (depth > 0) {
                --depth;
            }
        }
    }
    return s.size();
}

// Line (from 1) and position in the line (from 1) of the byte at offset;
// offset == size stands for the end of the input.
void line_pos(std::string_view s, size_t offset, size_t *line, size_t *pos) {
    if (offset > s.size()) {
        offset = s.size();
    }
    size_t l = 1;
    size_t start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (s[i] == '\n') {
            ++l;
            start = i + 1;
        }
    }
    if (line != nullptr) {
        *line = l;
    }
    if (pos != nullptr) {
        *pos = offset - start + 1;
    }
}

void set_pos(size_t *line, size_t *pos, size_t l, size_t p) {
    if (line != nullptr) {
        *line = l;
    }
    if (pos != nullptr) {
        *pos = p;
    }
}

// Shared by the text and file readers. On success the caller owns the returned root; on failure
// the partial tree dies with the Builder. Line and position stay 0 when no place in the text
// applies, as on success or for oversized input.
Q_json *read_text(std::string_view in, unsigned flags, char *err, size_t errlen, size_t *line, size_t *pos) {
    set_err(err, errlen, "");
    set_pos(line, pos, 0, 0);
    if (in.size() > Q_JSON_MAX_SIZE) {
        set_err(err, errlen, "input larger than " + std::to_string(Q_JSON_MAX_SIZE) + " bytes");
        return nullptr;
    }
    // Must outlive the parse, because in is made to view it. Positions reported with this flag
    // therefore refer to the repaired text, not to the caller's bytes.
    std::string fixed;
    if ((flags & Q_JSON_READ_FIX_UTF8) != 0) {
        fixed = corlane::fmt::utf8_fix(in);
        in = fixed;
    }
    bool comments = (flags & Q_JSON_READ_COMMENTS) != 0;
    Builder b;
    // The argument true asks for strict parsing, so anything but white space (or allowed comments)
    // after the first value is an error.
    bool ok =
        njson::sax_parse(in.data(), in.data() + in.size(), &b, njson::input_format_t::json, true, comments);
    if (ok && b.root) {
        return b.root.release();
    }
    if (b.too_deep) {
        set_err(err, errlen, "nesting deeper than " + std::to_string(Q_JSON_MAX_DEPTH) + " levels");
        line_pos(in, deep_offset(in, comments), line, pos);
    } else {
        set_err(err, errlen, b.error.empty() ? std::string("syntax error") : b.error);
        // The parser counts the bytes it read, the failing one included (the
        // end of the input counts as one).
        size_t off = b.error_byte == 0 ? 0 : b.error_byte - 1;
        line_pos(in, off, line, pos);
    }
    return nullptr;
}

// False when value is obj itself or one of its ancestors, since attaching it would make a cycle of
// owners. A null obj gives true.
bool valid_value(const Q_json *obj, const Q_json *value) {
    for (const Q_json *p = obj; p != nullptr; p = p->parent) {
        if (p == value) {
            return false;
        }
    }
    return true;
}

// Cuts a node from its parent and returns it as an owned root with no name. A node that already is
// a root is just wrapped, so the caller's raw pointer must be its sole owner. The search is linear
// in the number of siblings, and later siblings move down one index.
std::unique_ptr<Q_json> detach(Q_json *node) {
    Q_json *p = node->parent;
    if (p == nullptr) {
        return std::unique_ptr<Q_json>(node);
    }
    for (auto it = p->kids.begin(); it != p->kids.end(); ++it) {
        if (it->get() == node) {
            // Ownership is taken out before the erase; erasing first would destroy the node.
            std::unique_ptr<Q_json> owned = std::move(*it);
            p->kids.erase(it);
            owned->parent = nullptr;
            owned->key.clear();
            return owned;
        }
    }
    return nullptr; // not reached: a parent always holds its children
}

// ---- writing ----

// Printable ASCII other than the two characters JSON escapes.
bool plain_char(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Text written into a caller's buffer of fixed size: what does not fit is
// counted, not written.
struct FixedSink {
    char *buf;
    size_t cap;
    size_t n = 0;
    void append(const char *p, size_t len) {
        // A piece is written whole or not at all. After the first one that does not fit, n is
        // greater than cap, so nothing later is written and the buffer holds an unbroken prefix.
        // With cap 4, the text abcd leaves just the opening quote in the buffer and n ends at 6.
        if (n + len <= cap) {
            std::memcpy(buf + n, p, len);
        }
        n += len;
    }
    void append(std::string_view v) { append(v.data(), v.size()); }
    FixedSink &operator+=(char c) {
        append(&c, 1);
        return *this;
    }
    FixedSink &operator+=(std::string_view v) {
        append(v);
        return *this;
    }
};

// Works on std::string and FixedSink alike, needing only append and += from them, so measuring,
// quoting into a buffer and writing a tree give the same bytes.
template <class Out> void write_string(Out &out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        // A run of characters written as they are goes out in one append.
        size_t run = i;
        while (run < s.size() && plain_char(static_cast<unsigned char>(s[run]))) {
            ++run;
        }
        if (run != i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            uint32_t cp;
            size_t n = corlane::fmt::utf8_seq(s, i, cp);
            // A malformed byte becomes one replacement character and the scan resumes at the very
            // next byte, so valid text after it is kept.
            if (n == 0) {
                out += corlane::fmt::kReplacement;
                ++i;
            } else {
                out.append(s.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

// Does nothing in compact mode. Otherwise it indents by two spaces a level, so depth 2 starts the
// line with four.
void newline(std::string &out, bool pretty, size_t depth) {
    if (pretty) {
        out += '\n';
        out.append(depth * 2, ' ');
    }
}

// Appends the node and its subtree to out, where depth is the level of the node itself. In pretty
// mode {"a":[1]} puts "a" after two spaces, 1 after four, and the closing brackets back at two and
// zero.
void write_node(std::string &out, const Q_json *n, bool pretty, size_t depth) {
    switch (n->type) {
    case Q_JSON_NULL:
        out += "null";
        return;
    case Q_JSON_STRING:
        write_string(out, n->text);
        return;
    case Q_JSON_NUMBER:
    case Q_JSON_BOOL:
        out += n->text;
        return;
    case Q_JSON_OBJECT:
    case Q_JSON_ARRAY:
        break;
    }
    bool obj = n->type == Q_JSON_OBJECT;
    out += obj ? '{' : '[';
    bool first = true;
    for (const auto &k : n->kids) {
        if (!first) {
            out += ',';
        }
        first = false;
        newline(out, pretty, depth + 1);
        if (obj) {
            write_string(out, k->key);
            out += pretty ? ": " : ":";
        }
        write_node(out, k.get(), pretty, depth + 1);
    }
    // An empty container stays on one line as {} or [] even in pretty mode.
    if (!n->kids.empty()) {
        newline(out, pretty, depth);
    }
    out += obj ? '}' : ']';
}

} // namespace

extern "C" {

Q_API Q_json_t *Q_json_read(const char *text, size_t len, unsigned flags, char *err, size_t errlen,
                            size_t *line, size_t *pos) {
    try {
        if (text == nullptr) {
            set_err(err, errlen, "no text");
            set_pos(line, pos, 0, 0);
            return nullptr;
        }
        // A length of (size_t)-1 means that the text ends at its first NUL.
        if (len == static_cast<size_t>(-1)) {
            len = std::strlen(text);
        }
        return read_text(std::string_view(text, len), flags, err, errlen, line, pos);
    } catch (const std::exception &e) {
        set_err(err, errlen, e.what());
        return nullptr;
    }
}

Q_API Q_json_t *Q_json_read_file(const char *path, size_t max_size, unsigned flags, char *err, size_t errlen,
                                 size_t *line, size_t *pos) {
    try {
        set_pos(line, pos, 0, 0);
        // Zero asks for the default limit, and a larger request is cut to the same ceiling that
        // read_text enforces.
        if (max_size == 0 || max_size > Q_JSON_MAX_SIZE) {
            max_size = Q_JSON_MAX_SIZE;
        }
        std::string data;
        std::string msg;
        if (!corlane::fmt::read_file(path, max_size, data, msg)) {
            set_err(err, errlen, msg);
            return nullptr;
        }
        return read_text(data, flags, err, errlen, line, pos);
    } catch (const std::exception &e) {
        set_err(err, errlen, e.what());
        return nullptr;
    }
}

// Returns the number of bytes the quoted text needs, quotes included, whether or not it fitted; a
// result above outlen means the output is incomplete. No terminating NUL is written or counted. A
// null out only measures: a"b gives 6, and null text gives 2 for the empty string.
Q_API size_t Q_json_quote_into(const char *text, size_t len, char *out, size_t outlen) {
    FixedSink sink{out, out == nullptr ? 0 : outlen};
    write_string(sink, text == nullptr ? std::string_view() : std::string_view(text, len));
    return sink.n;
}

// The text has no final newline, unlike a pretty file from Q_json_write_file.
Q_API char *Q_json_write(const Q_json_t *node, unsigned flags) {
    if (node == nullptr) {
        return nullptr;
    }
    return corlane::guarded(static_cast<char *>(nullptr), [&] {
        std::string out;
        write_node(out, node, (flags & Q_JSON_WRITE_PRETTY) != 0, 0);
        return corlane::dup_str(out);
    });
}

Q_API bool Q_json_write_file(const Q_json_t *node, const char *path, unsigned flags) {
    if (node == nullptr || path == nullptr) {
        return false;
    }
    return corlane::guarded(false, [&] {
        std::string out;
        write_node(out, node, (flags & Q_JSON_WRITE_PRETTY) != 0, 0);
        if ((flags & Q_JSON_WRITE_PRETTY) != 0) {
            out += '\n';
        }
        // The private flag limits the file to its owner; without it others may read the file too.
        const int mode = (flags & Q_JSON_WRITE_PRIVATE) != 0 ? 0600 : 0644;
        return corlane::replace_file(path, out.data(), out.size(), mode, nullptr, 0) == Q_FS_OK;
    });
}

Q_API Q_json_t *Q_json_node_create(Q_json_type_t type) {
    // There is no default case, so a number outside the enum, which a C caller can pass, falls
    // through to the null return.
    switch (type) {
    case Q_JSON_NULL:
    case Q_JSON_OBJECT:
    case Q_JSON_ARRAY:
    case Q_JSON_STRING:
    case Q_JSON_NUMBER:
    case Q_JSON_BOOL:
        return corlane::guarded(static_cast<Q_json *>(nullptr), [&] { return new Q_json(type); });
    }
    return nullptr;
}

// Null text makes an empty string node rather than a failure. The explicit length lets the string
// contain NUL bytes.
Q_API Q_json_t *Q_json_create_str_len(const char *text, size_t len) {
    return corlane::guarded(static_cast<Q_json *>(nullptr), [&] {
        auto n = std::make_unique<Q_json>(Q_JSON_STRING);
        if (text != nullptr) {
            n->text.assign(text, len);
        }
        return n.release();
    });
}

Q_API Q_json_t *Q_json_create_str(const char *text) {
    return Q_json_create_str_len(text, text != nullptr ? std::strlen(text) : 0);
}

// The check up front is what allows write_node to print number text without looking at it. The
// accepted spelling is kept, so "1.50" is written back as "1.50".
Q_API Q_json_t *Q_json_create_number(const char *text) {
    if (text == nullptr || !is_json_number(text)) {
        return nullptr;
    }
    return corlane::guarded(static_cast<Q_json *>(nullptr), [&] {
        auto n = std::make_unique<Q_json>(Q_JSON_NUMBER);
        n->text = text;
        return n.release();
    });
}

Q_API Q_json_t *Q_json_create_int(int64_t value) {
    return Q_json_create_number(std::to_string(value).c_str());
}

Q_API Q_json_t *Q_json_create_double(double value) {
    // JSON has no spelling for NaN or infinity, so these become a null node.
    if (!std::isfinite(value)) {
        return Q_json_node_create(Q_JSON_NULL);
    }
    char buf[64];
    // to_chars gives the shortest text that reads back as the same double and ignores the locale,
    // so the decimal mark is a point. One byte of buf is held back for the terminator.
    auto r = std::to_chars(buf, buf + sizeof buf - 1, value);
    *r.ptr = '\0';
    return Q_json_create_number(buf);
}

Q_API Q_json_t *Q_json_create_bool(bool value) {
    Q_json *n = Q_json_node_create(Q_JSON_BOOL);
    // The constructor already set "false", so only true needs a change.
    if (n != nullptr && value) {
        n->text = "true";
    }
    return n;
}

// Works on a root or on a node inside a tree. Detaching first keeps the parent from holding a
// freed child. Pointers to the node and its descendants are dead afterwards.
Q_API void Q_json_destroy(Q_json_t *node) {
    if (node != nullptr) {
        detach(node).reset();
    }
}

// Passes ownership to the caller, who must destroy the node or attach it elsewhere. A root comes
// back unchanged.
Q_API Q_json_t *Q_json_take_from_parent(Q_json_t *node) {
    if (node == nullptr) {
        return nullptr;
    }
    return detach(node).release();
}

// A null pointer reads as Q_JSON_NULL, so a missing member and an explicit null look alike here;
// compare the result of Q_json_get with null to tell them apart.
Q_API Q_json_type_t Q_json_type(const Q_json_t *node) {
    return node != nullptr ? node->type : Q_JSON_NULL;
}

Q_API Q_json_t *Q_json_parent(const Q_json_t *node) {
    return node != nullptr ? node->parent : nullptr;
}

Q_API size_t Q_json_count(const Q_json_t *node) {
    return node != nullptr ? node->kids.size() : 0;
}

// The node stays owned by its parent. Indexes shift when an earlier sibling is removed: after
// removing index 1, the old index 2 is found at 1.
Q_API Q_json_t *Q_json_at(const Q_json_t *node, size_t index) {
    if (node == nullptr || index >= node->kids.size()) {
        return nullptr;
    }
    return node->kids[index].get();
}

// Null for roots and array elements. The pointer refers to the node's own string, so it ends when
// the node is detached, renamed or destroyed.
Q_API const char *Q_json_key(const Q_json_t *node) {
    if (node == nullptr || node->parent == nullptr || node->parent->type != Q_JSON_OBJECT) {
        return nullptr;
    }
    return node->key.c_str();
}

// A linear search in member order. Names are unique within an object, because both the Builder and
// Q_json_set replace on a repeat.
Q_API Q_json_t *Q_json_get(const Q_json_t *obj, const char *key) {
    if (obj == nullptr || key == nullptr || obj->type != Q_JSON_OBJECT) {
        return nullptr;
    }
    for (const auto &k : obj->kids) {
        if (k->key == key) {
            return k.get();
        }
    }
    return nullptr;
}

Q_API Q_json_t *Q_json_get_nocase(const Q_json_t *obj, const char *key) {
    if (obj == nullptr || key == nullptr || obj->type != Q_JSON_OBJECT) {
        return nullptr;
    }
    for (const auto &k : obj->kids) {
        // strcasecmp stops at the first NUL, so the length test is needed to keep a name such as
        // "id\0x" from matching "id". Where names differ just in case, the first in order wins.
        if (strcasecmp(k->key.c_str(), key) == 0 && k->key.size() == std::strlen(key)) {
            return k.get();
        }
    }
    return nullptr;
}

// Gives strings, numbers and booleans as text; containers and null have none. Use Q_json_text_len
// for strings that may contain NUL bytes.
Q_API const char *Q_json_text(const Q_json_t *node) {
    if (node == nullptr || node->container() || node->type == Q_JSON_NULL) {
        return nullptr;
    }
    return node->text.c_str();
}

Q_API size_t Q_json_text_len(const Q_json_t *node) {
    // Q_json_text returns null for a null node, so node is not touched in that case.
    return Q_json_text(node) != nullptr ? node->text.size() : 0;
}

Q_API const char *Q_json_get_text(const Q_json_t *obj, const char *key) {
    // Null covers a missing object, a missing member, and a member that is null or a container.
    return Q_json_text(Q_json_get(obj, key));
}

Q_API bool Q_json_set(Q_json_t *obj, const char *key, Q_json_t *value) {
    if (value == nullptr) {
        // Lets the wrappers below pass on the result of a create call directly: a failed creation
        // arrives as null and ends as false.
        return false;
    }
    if (obj == nullptr || key == nullptr || obj->type != Q_JSON_OBJECT || !valid_value(obj, value)) {
        // The value passes to us in every case; one that is an ancestor of
        // obj stays where it is (freeing it would free obj).
        if (obj == nullptr || valid_value(obj, value)) {
            Q_json_destroy(value);
        }
        return false;
    }
    return corlane::guarded(false, [&] {
        // Detaching comes before the search because value may already sit in this object, and
        // erasing from kids during the loop would break the iteration. Setting a member again
        // under its own name therefore moves it to the end.
        std::unique_ptr<Q_json> owned = detach(value);
        owned->key = key;
        owned->parent = obj;
        for (auto &k : obj->kids) {
            if (k->key == key) {
                // The new value takes the old one's place in the order, and the old subtree is
                // destroyed, so pointers into it become invalid.
                k = std::move(owned);
                return true;
            }
        }
        obj->kids.push_back(std::move(owned));
        return true;
    });
}

Q_API bool Q_json_set_str(Q_json_t *obj, const char *key, const char *text) {
    // Null text stores an empty string, not null, and does not remove the member.
    return Q_json_set(obj, key, Q_json_create_str(text));
}

Q_API bool Q_json_set_int(Q_json_t *obj, const char *key, int64_t value) {
    return Q_json_set(obj, key, Q_json_create_int(value));
}

Q_API bool Q_json_set_bool(Q_json_t *obj, const char *key, bool value) {
    return Q_json_set(obj, key, Q_json_create_bool(value));
}

// Follows the ownership rule of Q_json_set: value is consumed on success and on failure, unless it
// is arr itself or an ancestor of it, in which case it is left alone. A value that belongs to
// another container is moved, not copied.
Q_API bool Q_json_append(Q_json_t *arr, Q_json_t *value) {
    if (value == nullptr) {
        return false;
    }
    if (arr == nullptr || arr->type != Q_JSON_ARRAY || !valid_value(arr, value)) {
        if (arr == nullptr || valid_value(arr, value)) {
            Q_json_destroy(value);
        }
        return false;
    }
    return corlane::guarded(false, [&] {
        std::unique_ptr<Q_json> owned = detach(value);
        owned->parent = arr;
        arr->kids.push_back(std::move(owned));
        return true;
    });
}

Q_API bool Q_json_append_str(Q_json_t *arr, const char *text) {
    return Q_json_append(arr, Q_json_create_str(text));
}

Q_API bool Q_json_remove(Q_json_t *obj, const char *key) {
    Q_json *n = Q_json_get(obj, key);
    if (n == nullptr) {
        return false;
    }
    Q_json_destroy(n);
    return true;
}

// Makes an array with one object per row, keyed by column name. Cell values become JSON strings
// even when they look like numbers, and null cells are left out. Columns sharing a name collapse
// into one member holding the last non-null value.
Q_API Q_json_t *Q_table_to_json(const Q_table_t *t) {
    if (t == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Q_json> arr(Q_json_node_create(Q_JSON_ARRAY));
    if (!arr) {
        return nullptr;
    }
    size_t rows = Q_table_num_rows(t);
    size_t cols = Q_table_num_columns(t);
    for (size_t r = 0; r < rows; ++r) {
        Q_json *row = Q_json_node_create(Q_JSON_OBJECT);
        // Once appended, the row belongs to arr, so the early returns free everything built so
        // far. The raw row pointer stays usable while cells are added, and a failed row creation
        // is caught here as a null value.
        if (!Q_json_append(arr.get(), row)) {
            return nullptr;
        }
        for (size_t c = 0; c < cols; ++c) {
            const char *v = Q_table_get_at(t, r, c);
            if (v != nullptr && !Q_json_set_str(row, Q_table_column_name(t, c), v)) {
                return nullptr;
            }
        }
    }
    return arr.release();
}

Q_API char *Q_table_write_json(const Q_table_t *t, unsigned flags) {
    Q_json *j = Q_table_to_json(t);
    // A null j needs no test: Q_json_write returns null for it and Q_json_destroy ignores it.
    char *out = Q_json_write(j, flags);
    Q_json_destroy(j);
    return out;
}

} // extern "C"
