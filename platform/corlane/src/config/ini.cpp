// INI records that remember every line they were read from, so that the
// settings file can be changed by the program without losing the comments
// and hand edits of the people who maintain it.
//
// A record is a list of lines.  Key lines carry their parsed name and value
// plus the text around the value (prefix "  port = ", suffix "  ; comment"),
// so that a changed value is written back in place with its surroundings.
// Indexes map folded "section/key" names to the lines of the key.
#include <corlane/ini.h>

#include <corlane/fs.h>

#include "cfg_util.h"

#include <list>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace corlane::cfg;

// Parses INI text into a Q_ini record, looks up and edits its values by name, and writes the
// record back as text. Reader cuts the input into physical lines, builds a Line from them and
// files it in the indexes, which lookups and edits then share. Edits mark lines dirty;
// write_text() rebuilds those and copies the rest as read, and reads_back() parses the result
// again before the C functions hand it out. Merging edits a copy of the disk record. List and
// indexes must change together, because the indexes hold iterators into the list.
struct Q_ini_settings {
    // '\0' turns quoted values off: the reader then takes a leading quote as plain text, and
    // encode() adds no quotes.
    char quote = '"';
    // Equal to the quote by default, so a quote inside a quoted value is doubled: a"b is written
    // as "a""b". '\0' means no escape, and a value holding the quote then cannot be put in quotes.
    char escape = '"';
    int dup_mode = Q_INI_DUP_LAST;
    int multi_mode = Q_INI_MULTI_LINES;
    unsigned options = 0;
    // Bytes of the whole input, a leading BOM included, and also the cap on a quoted value that
    // spans lines. reads_back() applies both limits to written text, so a record that has grown
    // past them fails to write.
    size_t max_size = Q_INI_DEFAULT_MAX_SIZE;
    // Bytes of one physical line without its line end; a quoted value over several lines is
    // measured line by line.
    size_t max_line = Q_INI_DEFAULT_MAX_LINE;
};

namespace {

// find() sees Key lines alone. Shadow lines stay in the list so that they are written back where
// they stood, and so that remove_key() can take them out together with the key.
enum class Kind {
    Raw,    // comment, blank line
    Header, // [section]
    Key,    // a key line that counts
    Shadow, // a repeated key line that does not count (first/last wins)
};

// With inline comments on, "port = 80 ; x" is held as prefix "port = ", value "80" and suffix " ;
// x". The quotes of a quoted value are in none of the three, since encode() decides afresh whether
// a changed value needs them.
struct Line {
    Kind kind = Kind::Raw;
    std::string text; // as read (a quoted value may span lines), no line end
    std::string eol;  // "\n", "\r\n" or "" for a last line without one
    // For a header this is its own name, for the other lines read from text the section in force
    // at that point. Spelling is kept as read; folding happens in the index names.
    std::string section;
    std::string key;
    std::string value;
    std::string prefix; // text before the value
    std::string suffix; // text after the value
    size_t lineno = 0;  // 0 for lines made by the program
    bool dirty = false; // text must be rebuilt from prefix, value, suffix
};

using Lines = std::list<Line>;
using It = Lines::iterator;
using CIt = Lines::const_iterator;

struct Name {
    std::string section;
    std::string key;
};

// Splits at the first '/', so "paths/a/b" is key "a/b" in section "paths". A name without '/' is a
// key before any section, the same as "/name".
Name split_name(std::string_view n) {
    size_t k = n.find('/');
    if (k == std::string_view::npos) {
        return {"", std::string(n)};
    }
    return {std::string(n.substr(0, k)), std::string(n.substr(k + 1))};
}

// Accepts names that can stand in a header and come back unchanged. Outer blanks would be trimmed
// by the reader, ']' would end the header early, and '/' would make "section/key" split in the
// wrong place. The empty name passes here because it stands for keys before any section.
bool valid_section(std::string_view s) {
    if (s.empty()) {
        return true;
    }
    if (is_blank(s.front()) || is_blank(s.back())) {
        return false;
    }
    for (char c : s) {
        if (c == ']' || c == '/' || c == '\n' || c == '\r' || c == '\0') {
            return false;
        }
    }
    return true;
}

// A key must survive being written at the start of a line: '=' would cut it short, and a leading
// '[', ';' or '#' would turn the line into a header or a comment. '/' is allowed, since names
// split at the first one only.
bool valid_key(std::string_view k) {
    if (k.empty() || is_blank(k.front()) || is_blank(k.back())) {
        return false;
    }
    if (k.front() == '[' || k.front() == ';' || k.front() == '#') {
        return false;
    }
    for (char c : k) {
        if (c == '=' || c == '\n' || c == '\r') {
            return false;
        }
    }
    return true;
}

} // namespace

// The indexes store list iterators, which stay valid while other lines are inserted or erased. An
// erased line must leave its index at once, and a copied record needs reindex(), because copied
// iterators would still point into the source's list.
struct Q_ini {
    Q_ini_settings settings;
    Lines lines;
    bool bom = false;
    // Line end for lines the program adds. The reader sets it from the first line end of the text,
    // so new lines match the file.
    std::string default_eol = "\n";
    std::unordered_map<std::string, std::vector<It>> keys;    // folded name -> key lines, file order
    std::unordered_map<std::string, std::vector<It>> shadows; // folded name -> shadow lines
    std::unordered_map<std::string, std::vector<It>> headers; // folded section -> header lines

    bool nocase() const { return (settings.options & Q_INI_OPT_NOCASE) != 0; }
    std::string norm(std::string_view s) const { return nocase() ? ascii_fold(s) : std::string(s); }
    // Folds the two parts apart and joins them with '/'. Sections cannot hold '/', so two
    // different names cannot give the same id: "a" with "b/c" gives "a/b/c", and a section "a/b"
    // is refused.
    std::string id(std::string_view section, std::string_view key) const {
        return norm(section) + "/" + norm(key);
    }

    void reindex() {
        keys.clear();
        shadows.clear();
        headers.clear();
        for (It it = lines.begin(); it != lines.end(); ++it) {
            index_line(it);
        }
    }

    // Appends to the end of the name's list, so file order holds only if lines are passed in file
    // order or the name has no entry yet. Callers that add a value to an existing key update the
    // list themselves.
    void index_line(It it) {
        switch (it->kind) {
        case Kind::Key:
            keys[id(it->section, it->key)].push_back(it);
            break;
        case Kind::Shadow:
            shadows[id(it->section, it->key)].push_back(it);
            break;
        case Kind::Header:
            headers[norm(it->section)].push_back(it);
            break;
        case Kind::Raw:
            break;
        }
    }

    // The result points into the index and holds at least one line; null means the key does not
    // exist. Adding or removing values of the key changes the list behind the pointer.
    const std::vector<It> *find(std::string_view name) const {
        Name n = split_name(name);
        auto f = keys.find(id(n.section, n.key));
        return (f == keys.end() || f->second.empty()) ? nullptr : &f->second;
    }

    // Where a new key of the section goes: after its last key line, else
    // after its last header, else at the start (keys before any section) or
    // nowhere (the section does not exist yet).
    bool insertion_point(const std::string &section, It &pos) {
        std::string ns = norm(section);
        // Lines above the first header belong to the empty section, so the walk starts inside it.
        bool in = ns.empty();
        bool found = false;
        It last_key = lines.end();
        It last_header = lines.end();
        for (It it = lines.begin(); it != lines.end(); ++it) {
            if (it->kind == Kind::Header) {
                in = norm(it->section) == ns;
                if (in) {
                    last_header = it;
                }
            } else if (in && (it->kind == Kind::Key || it->kind == Kind::Shadow)) {
                last_key = it;
            }
        }
        if (last_key != lines.end()) {
            pos = std::next(last_key);
            found = true;
        } else if (last_header != lines.end()) {
            pos = std::next(last_header);
            found = true;
        } else if (ns.empty()) {
            pos = lines.begin();
            found = true;
        }
        return found;
    }

    // Makes a line with no text of its own; dirty is set so that the writer builds it as
    // "key=value" from prefix and value.
    Line make_key(const std::string &section, const std::string &key, const std::string &value) {
        Line l;
        l.kind = Kind::Key;
        l.section = section;
        l.key = key;
        l.value = value;
        l.prefix = key + "=";
        l.eol = default_eol;
        l.dirty = true;
        return l;
    }

    // For keys without a Key line yet; index_line() then starts the key's list, so no order can be
    // upset. A section that does not exist is opened at the end of the record first.
    It insert_new_key(const std::string &section, const std::string &key, const std::string &value) {
        It pos;
        if (!insertion_point(section, pos)) {
            if (!lines.empty() && !trim_blanks(lines.back().text).empty()) {
                Line blank;
                blank.eol = default_eol;
                lines.push_back(blank);
            }
            Line h;
            h.kind = Kind::Header;
            h.section = section;
            h.text = "[" + section + "]";
            h.eol = default_eol;
            index_line(lines.insert(lines.end(), h));
            // The new header is the last line, so inserting before end() puts the key right below
            // it.
            pos = lines.end();
        }
        It it = lines.insert(pos, make_key(section, key, value));
        index_line(it);
        return it;
    }

    // Appends a header unless the section has one. The empty section needs no header, so nothing
    // is added for it.
    bool ensure_section(const std::string &section) {
        if (section.empty() || headers.count(norm(section)) != 0) {
            return true;
        }
        if (!lines.empty() && !trim_blanks(lines.back().text).empty()) {
            Line blank;
            blank.eol = default_eol;
            lines.push_back(blank);
        }
        Line h;
        h.kind = Kind::Header;
        h.section = section;
        h.text = "[" + section + "]";
        h.eol = default_eol;
        index_line(lines.insert(lines.end(), h));
        return true;
    }

    // A key without a section also needs Q_INI_OPT_GLOBAL_KEYS, as the reader would refuse such a
    // line.
    bool name_ok(const Name &n) const {
        if (!valid_section(n.section) || !valid_key(n.key)) {
            return false;
        }
        return !n.section.empty() || (settings.options & Q_INI_OPT_GLOBAL_KEYS) != 0;
    }

    // Replaces the values of a key: the first line gets the first value, the
    // next lines the next values, extra lines go and missing ones are added
    // after the last.
    bool set_values(std::string_view name, const std::vector<std::string> &values) {
        Name n = split_name(name);
        // An empty list is refused rather than taken as a removal; remove_key() does that and also
        // handles the shadow lines.
        if (!name_ok(n) || values.empty()) {
            return false;
        }
        std::string k = id(n.section, n.key);
        auto f = keys.find(k);
        if (f == keys.end() || f->second.empty()) {
            It last = insert_new_key(n.section, n.key, values[0]);
            for (size_t i = 1; i < values.size(); ++i) {
                // Takes section and key from the line just made, and each further line goes right
                // behind the one before, so list order and index order stay the same.
                Line l = make_key(last->section, last->key, values[i]);
                last = lines.insert(std::next(last), l);
                // Looked up again by name, because inserting into the map in insert_new_key() may
                // have invalidated f.
                keys[k].push_back(last);
            }
            return true;
        }
        std::vector<It> &v = f->second;
        for (size_t i = 0; i < values.size(); ++i) {
            if (i < v.size()) {
                // An equal value leaves a clean line alone, so its text, quoting and spacing
                // included, is written back byte for byte.
                if (v[i]->value != values[i] || v[i]->dirty) {
                    v[i]->value = values[i];
                    v[i]->dirty = true;
                }
            } else {
                // New lines copy the spelling of the existing line: with names folded, adding to
                // "net/PORT" where the file says "Port" writes "Port".
                Line l = make_key(v.back()->section, v.back()->key, values[i]);
                v.push_back(lines.insert(std::next(v.back()), l));
            }
        }
        // Setting one value on a key with three lines keeps the first line and erases the other
        // two. values is not empty, so v keeps at least one line.
        while (v.size() > values.size()) {
            lines.erase(v.back());
            v.pop_back();
        }
        return true;
    }

    // Adds one more value behind the last line of the key, or creates the key. Written as separate
    // lines, a repeated key reads back only under a dup mode that keeps repeats; with
    // Q_INI_DUP_LAST, for instance, reads_back() finds one value instead of two and the write
    // fails.
    bool add_value(std::string_view name, const std::string &value) {
        Name n = split_name(name);
        if (!name_ok(n)) {
            return false;
        }
        std::string k = id(n.section, n.key);
        auto f = keys.find(k);
        if (f == keys.end() || f->second.empty()) {
            insert_new_key(n.section, n.key, value);
            return true;
        }
        It last = f->second.back();
        f->second.push_back(lines.insert(std::next(last), make_key(last->section, last->key, value)));
        return true;
    }

    bool remove_key(std::string_view name) {
        Name n = split_name(name);
        std::string k = id(n.section, n.key);
        bool had = false;
        // Shadow lines must go too: if they stayed, the next read of the written text would find
        // an old repeat and bring the key back with its value.
        for (auto *m : {&keys, &shadows}) {
            auto f = m->find(k);
            if (f == m->end()) {
                continue;
            }
            for (It it : f->second) {
                // Read the kind before the erase, which ends the life of the line.
                had = had || it->kind == Kind::Key;
                lines.erase(it);
            }
            m->erase(f);
        }
        return had;
    }

    // Drops the section's headers and what follows each of them up to the next header, comments
    // and blank lines included, wherever the section is opened. For the empty section just the key
    // lines go, so comments at the top of the file stay.
    bool remove_section(std::string_view section) {
        std::string ns = norm(section);
        bool had = false;
        bool in = ns.empty();
        for (It it = lines.begin(); it != lines.end();) {
            if (it->kind == Kind::Header) {
                in = norm(it->section) == ns;
            }
            bool drop = in && (!ns.empty() || it->kind == Kind::Key || it->kind == Kind::Shadow);
            if (drop) {
                had = had || it->kind != Kind::Raw;
                it = lines.erase(it);
            } else {
                ++it;
            }
        }
        // The erased lines still have iterators in the indexes, so these are rebuilt before
        // anything else can follow one.
        reindex();
        return had;
    }

    bool has_section(std::string_view section) const {
        std::string ns = norm(section);
        if (headers.count(ns) != 0) {
            return true;
        }
        // The empty section has no header, so it exists when some key id starts with '/'.
        if (ns.empty()) {
            for (const auto &kv : keys) {
                if (!kv.second.empty() && kv.first.rfind("/", 0) == 0) {
                    return true;
                }
            }
        }
        return false;
    }
};

namespace {

// ---- reading ----

struct Reader {
    // Both references and the text view must outlive the reader. The same settings drive reading a
    // file and checking written text.
    const Q_ini_settings &s;
    Q_ini &ini;
    std::string_view in;
    size_t pos = 0;
    size_t lineno = 0;
    std::string section;
    // Empty until a line is refused. Since next_line() returns false at the end of input as well,
    // callers look here to tell the two apart.
    std::string error;

    Reader(const Q_ini_settings &st, Q_ini &target, std::string_view text) : s(st), ini(target), in(text) {}

    // Returns false so that callers can report and leave in one statement. The format attribute
    // counts the hidden this as argument 1, hence 2 and 3. Messages longer than the buffer are
    // cut.
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        error = buf;
        return false;
    }

    // Next physical line: its text without line end, and the line end.
    bool next_line(std::string_view &text, std::string_view &eol) {
        if (pos >= in.size()) {
            return false;
        }
        size_t nl = in.find('\n', pos);
        size_t end = nl == std::string_view::npos ? in.size() : nl;
        size_t stop = end;
        // Only a CR directly before an LF belongs to the line end. In "x\r\ny" nl is 2 and stop
        // becomes 1, so text is "x", eol is "\r\n" and pos moves to 3. The stop > pos test keeps
        // an empty line from looking at a byte in front of it.
        if (nl != std::string_view::npos && stop > pos && in[stop - 1] == '\r') {
            --stop;
        }
        text = in.substr(pos, stop - pos);
        eol = nl == std::string_view::npos ? std::string_view() : in.substr(stop, nl + 1 - stop);
        pos = nl == std::string_view::npos ? in.size() : nl + 1;
        ++lineno;
        if (text.size() > s.max_line) {
            return fail("line %zu: longer than %zu bytes", lineno, s.max_line);
        }
        // Values are handed out as C strings, where a NUL byte would hide the rest.
        if (text.find('\0') != std::string_view::npos) {
            return fail("line %zu: holds a NUL byte", lineno);
        }
        return true;
    }

    bool run() {
        if (in.size() > s.max_size) {
            return fail("input is larger than %zu bytes", s.max_size);
        }
        // The mark is dropped before parsing so that it does not become part of the first line;
        // the flag makes the writer put it back.
        if (in.substr(0, 3) == "\xEF\xBB\xBF") {
            ini.bom = true;
            in.remove_prefix(3);
        }
        // The first line end decides for lines added later; lines that were read keep their own.
        size_t first_nl = in.find('\n');
        if (first_nl != std::string_view::npos && first_nl > 0 && in[first_nl - 1] == '\r') {
            ini.default_eol = "\r\n";
        }
        std::string_view text;
        std::string_view eol;
        for (;;) {
            if (!next_line(text, eol)) {
                return error.empty(); // end of input, or a line refused
            }
            if (!parse_line(text, eol)) {
                return false;
            }
        }
    }

    // Sorts one line into comment, header or key and appends it. The input is read in order, so
    // appending keeps the index lists in file order.
    bool parse_line(std::string_view text, std::string_view eol) {
        Line l;
        l.text = text;
        l.eol = eol;
        l.lineno = lineno;
        // Taken before the line is examined; a header replaces it with its own name below.
        l.section = section;
        std::string_view t = trim_blanks(text);
        if (t.empty() || t.front() == ';' || t.front() == '#') {
            ini.lines.push_back(std::move(l));
            return true;
        }
        if (t.front() == '[') {
            size_t close = t.find(']');
            if (close == std::string_view::npos) {
                return fail("line %zu: section header without ']'", lineno);
            }
            // The first ']' closes the header and blanks inside are trimmed: "[ net ] ; x" opens
            // section "net". Behind it, nothing but blanks or a comment may follow.
            std::string_view name = trim_blanks(t.substr(1, close - 1));
            std::string_view rest = trim_blanks(t.substr(close + 1));
            if (name.empty()) {
                return fail("line %zu: empty section name", lineno);
            }
            if (name.find('/') != std::string_view::npos) {
                return fail("line %zu: section name '%s' holds '/'", lineno, excerpt(name).c_str());
            }
            if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
                return fail("line %zu: unexpected text after section header", lineno);
            }
            // Stays in force for the lines that follow, until the next header.
            section = name;
            l.kind = Kind::Header;
            l.section = section;
            ini.index_line(ini.lines.insert(ini.lines.end(), std::move(l)));
            return true;
        }
        // Searched in the untrimmed text, because prefix must keep the indent. The first '='
        // counts, so "a=b=c" gives key "a" and value "b=c".
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) {
            return fail("line %zu: expected 'key = value', a [section] or a comment, found '%s'", lineno,
                        excerpt(t).c_str());
        }
        std::string_view key = trim_blanks(text.substr(0, eq));
        if (key.empty()) {
            return fail("line %zu: missing key name before '='", lineno);
        }
        if (section.empty() && (s.options & Q_INI_OPT_GLOBAL_KEYS) == 0) {
            return fail("line %zu: key '%s' before any [section]", lineno, excerpt(key).c_str());
        }
        // Blanks after '=' go into the prefix, so a changed value keeps the spacing.
        size_t vstart = eq + 1;
        while (vstart < text.size() && is_blank(text[vstart])) {
            ++vstart;
        }
        l.kind = Kind::Key;
        l.key = key;
        l.prefix = text.substr(0, vstart);
        if (s.quote != '\0' && vstart < text.size() && text[vstart] == s.quote) {
            if (!read_quoted(l, text, vstart)) {
                return false;
            }
        } else {
            std::string_view rest = text.substr(vstart);
            size_t cut = rest.size();
            if ((s.options & Q_INI_OPT_INLINE_COMMENTS) != 0) {
                for (size_t i = 0; i < rest.size(); ++i) {
                    // A comment sign counts at the start of the value or after a blank: "80 ; x"
                    // is cut at index 3, while "a;b" stays whole.
                    if ((rest[i] == ';' || rest[i] == '#') && (i == 0 || is_blank(rest[i - 1]))) {
                        cut = i;
                        break;
                    }
                }
            }
            std::string_view v = rest.substr(0, cut);
            while (!v.empty() && is_blank(v.back())) {
                v.remove_suffix(1);
            }
            l.value = v;
            // The suffix starts where the trimmed value ends, so it holds the trailing blanks as
            // well as the comment, and prefix, value and suffix together give the line again.
            l.suffix = rest.substr(v.size());
        }
        return add_key(std::move(l));
    }

    // A quoted value from text[start] (the opening quote) on; it may go on
    // over the next physical lines, which then become part of the line.
    bool read_quoted(Line &l, std::string_view text, size_t start) {
        // Remembered for the error message, since next_line() moves lineno on.
        const size_t opened = lineno;
        std::string whole(text);
        std::string value;
        size_t i = start + 1;
        for (;;) {
            while (i < whole.size()) {
                char c = whole[i];
                // Must come before the test for the closing quote: when escape and quote are the
                // same character, "a""b" would otherwise end after a. An escape before some other
                // character is plain text, so with '\\' as escape "C:\dir" keeps its backslash.
                if (s.escape != '\0' && c == s.escape && i + 1 < whole.size() &&
                    (whole[i + 1] == s.quote || whole[i + 1] == s.escape)) {
                    value += whole[i + 1];
                    i += 2;
                    continue;
                }
                if (c == s.quote) {
                    std::string_view rest = trim_blanks(std::string_view(whole).substr(i + 1));
                    // A comment after the closing quote is accepted even without
                    // Q_INI_OPT_INLINE_COMMENTS, as the quote already marks where the value ends.
                    if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
                        return fail("line %zu: unexpected text after closing quote", lineno);
                    }
                    l.text = whole;
                    l.value = std::move(value);
                    l.suffix = whole.substr(i + 1);
                    return true;
                }
                value += c;
                ++i;
            }
            std::string_view more;
            std::string_view eol;
            // Views l.eol, so it must be used up before l.eol is given the new line end at the
            // bottom of the loop.
            std::string_view prev_eol = l.eol;
            if (!next_line(more, eol)) {
                if (!error.empty()) {
                    return false; // line too long or NUL byte
                }
                return fail("line %zu: unterminated quoted value (opened on line %zu)", lineno, opened);
            }
            // Line length is checked per physical line, so the joined value needs a bound of its
            // own.
            if (whole.size() + prev_eol.size() + more.size() > s.max_size) {
                return fail("line %zu: quoted value too long", lineno);
            }
            whole += prev_eol;
            // A line break inside quotes is part of the value, as LF or CR LF just as it was read.
            value += prev_eol;
            // Set between the two appends: the line end is already in value, so scanning goes on
            // at the first byte of the new line.
            i = whole.size();
            whole += more;
            l.eol = eol;
        }
    }

    // Applies the dup mode to a repeated key. With port=1 and later port=2, Q_INI_DUP_LAST turns
    // the first line into a shadow and lookups give "2"; Q_INI_DUP_FIRST shadows the second and
    // they give "1".
    bool add_key(Line l) {
        std::string k = ini.id(l.section, l.key);
        auto f = ini.keys.find(k);
        if (f == ini.keys.end() || f->second.empty()) {
            ini.index_line(ini.lines.insert(ini.lines.end(), std::move(l)));
            return true;
        }
        switch (s.dup_mode) {
        case Q_INI_DUP_ERROR:
            return fail("line %zu: duplicate key '%s/%s' (first on line %zu)", l.lineno,
                        excerpt(l.section).c_str(), excerpt(l.key).c_str(), f->second.front()->lineno);
        case Q_INI_DUP_FIRST:
            l.kind = Kind::Shadow;
            ini.index_line(ini.lines.insert(ini.lines.end(), std::move(l)));
            return true;
        case Q_INI_DUP_LAST: {
            // One entry is enough to look at, since in this mode each repeat replaces the one
            // before and the list never grows past one line.
            It old = f->second.front();
            old->kind = Kind::Shadow;
            ini.shadows[k].push_back(old);
            // The old line has to leave the list before the new one is indexed, or both would
            // count as values.
            f->second.clear();
            ini.index_line(ini.lines.insert(ini.lines.end(), std::move(l)));
            return true;
        }
        // Q_INI_DUP_ALL keeps each repeat as a further value in file order.
        default:
            ini.index_line(ini.lines.insert(ini.lines.end(), std::move(l)));
            return true;
        }
    }
};

// ---- writing ----

bool needs_quotes(const std::string &v, const Q_ini_settings &s, bool &hard) {
    hard = false;
    if (v.empty()) {
        return false;
    }
    if (is_blank(v.front()) || is_blank(v.back()) || v.find_first_of("\r\n") != std::string::npos ||
        (s.quote != '\0' && v.front() == s.quote)) {
        hard = true;
        return true;
    }
    // Not needed for reading back, but a value holding quotes or comment
    // characters is clearer quoted, and safe for readers that take inline
    // comments.
    return v.find_first_of(";#") != std::string::npos ||
           (s.quote != '\0' && v.find(s.quote) != std::string::npos);
}

// force: the line keeps a comment after the value, which a reader without
// inline comments only sees as a comment after a quoted value.
bool encode(const std::string &v, const Q_ini_settings &s, bool force, std::string &out) {
    bool hard = false;
    if (!needs_quotes(v, s, hard) && !force) {
        out = v;
        return true;
    }
    bool has_quote = s.quote != '\0' && v.find(s.quote) != std::string::npos;
    // Quotes are impossible here, either turned off or with no way to mark a quote inside. Plain
    // text will do for a value like a;b as long as inline comments are off; a hard value, or one
    // followed by a comment that needs the quotes, is refused.
    if (s.quote == '\0' || (has_quote && s.escape == '\0')) {
        if (hard || force || (s.options & Q_INI_OPT_INLINE_COMMENTS) != 0) {
            return false;
        }
        out = v; // ';' and '#' are plain text without inline comments
        return true;
    }
    out.clear();
    out += s.quote;
    for (char c : v) {
        // The escape character is escaped as well, otherwise one standing before a quote or
        // another escape would be swallowed on reading.
        if (c == s.quote || (s.escape != '\0' && c == s.escape)) {
            out += s.escape;
        }
        out += c;
    }
    out += s.quote;
    return true;
}

// Appends to out and leaves the record as it is; dirty flags stay set, so a later write rebuilds
// the same lines again. On false, out may hold part of the text.
bool write_text(const Q_ini &ini, const Q_ini_settings &s, std::string &out, std::string &error) {
    if (ini.bom) {
        out += "\xEF\xBB\xBF";
    }
    std::unordered_set<std::string> joined; // multi-valued keys already written in one line
    for (CIt it = ini.lines.begin(); it != ini.lines.end(); ++it) {
        const Line &l = *it;
        bool dirty = l.dirty;
        std::string value = l.value;
        if (l.kind == Kind::Key && s.multi_mode != Q_INI_MULTI_LINES) {
            // Looked up per line because the line itself does not know whether it has siblings.
            // Keys with a single value take the normal path in each multi mode.
            const std::vector<It> *all = ini.find(l.section + "/" + l.key);
            if (all != nullptr && all->size() > 1) {
                std::string k = ini.id(l.section, l.key);
                if (joined.count(k) != 0) {
                    // The key's later lines are dropped with their comments, as its first line
                    // already stands for all of them.
                    continue;
                }
                joined.insert(k);
                // Values "a" and "b" become "a,b" in the place of the first line, with that line's
                // prefix and suffix. In Q_INI_MULTI_FIRST the first line is written as it stands.
                if (s.multi_mode == Q_INI_MULTI_JOIN) {
                    value.clear();
                    for (size_t i = 0; i < all->size(); ++i) {
                        value += (i > 0 ? "," : "") + (*all)[i]->value;
                    }
                    dirty = true;
                }
            }
        }
        if (dirty) {
            bool comment = !trim_blanks(l.suffix).empty();
            std::string enc;
            // Force applies when a comment follows and inline comments are off in the writing
            // settings. The unquoted line "port = 80 ; x" would then read back as the value "80 ;
            // x".
            if (!encode(value, s, comment && (s.options & Q_INI_OPT_INLINE_COMMENTS) == 0, enc)) {
                error = "the value of '" + excerpt(l.section) + "/" + excerpt(l.key) +
                        "' cannot be written without quotes";
                return false;
            }
            out += l.prefix;
            out += enc;
            // A line like "port = ;x" has an empty value and suffix ";x". Set to 5 without the
            // blank it would become "5;x", which reads as one value.
            if (comment && !is_blank(l.suffix.front())) {
                out += ' '; // keep the comment apart from the new value
            }
            out += l.suffix;
        } else {
            out += l.text;
        }
        if (!l.eol.empty()) {
            out += l.eol;
        } else if (std::next(it) != ini.lines.end()) {
            // The file's last line had no line end and now gets one.  A
            // reader takes a CR before LF for part of the line end, so a line
            // that ends in CR gets a CR LF of its own to keep its CR.
            out += !out.empty() && out.back() == '\r' ? std::string("\r\n") : ini.default_eol;
        }
    }
    return true;
}

// The written text must give back every value of the record: a value the
// text would change (or a text the reader refuses) fails the write instead
// of changing settings nobody asked to change.
bool reads_back(const Q_ini &ini, const Q_ini_settings &s, const std::string &text, std::string &error) {
    // Parses under the writing settings rather than the record's own, as those are what the text
    // was made for. Limits and dup mode apply here too.
    Q_ini back;
    back.settings = s;
    Reader r(s, back, text);
    if (!r.run()) {
        error = "the written text would not read back: " + r.error;
        return false;
    }
    back.reindex();
    for (const auto &kv : ini.keys) {
        if (kv.second.empty()) {
            continue;
        }
        const Line &first = *kv.second.front();
        if (kv.second.size() > 1 && s.multi_mode != Q_INI_MULTI_LINES) {
            continue; // written joined or cut on purpose
        }
        const std::vector<It> *got = back.find(first.section + "/" + first.key);
        // The number of values must match as well as each value, so a repeat that the dup mode
        // would shadow is noticed.
        bool same = got != nullptr && got->size() == kv.second.size();
        for (size_t i = 0; same && i < kv.second.size(); ++i) {
            same = (*got)[i]->value == kv.second[i]->value;
        }
        if (!same) {
            error = "the value of '" + excerpt(first.section) + "/" + excerpt(first.key) +
                    "' would not read back the same";
            return false;
        }
    }
    return true;
}

// Copies the lines and then builds fresh indexes from them; copying the maps would leave iterators
// into src.
Q_ini *copy_ini(const Q_ini &src) {
    auto d = std::make_unique<Q_ini>();
    d->settings = src.settings;
    d->lines = src.lines;
    d->bom = src.bom;
    d->default_eol = src.default_eol;
    d->reindex();
    return d.release();
}

// Values of every key in file order of first appearance, keyed the way the
// reference record folds names.
struct KeyValues {
    std::vector<std::string> order;                                 // folded names
    std::unordered_map<std::string, std::vector<std::string>> vals; // folded -> values
    std::unordered_map<std::string, std::string> names;             // folded -> "section/key"
    std::unordered_set<std::string> sections;                       // folded section names with a header
};

// Gathers the values of ini under names folded by ref, so that records with different case options
// can be compared by the same keys. Shadow lines are left out because they do not count as values.
KeyValues collect(const Q_ini &ini, const Q_ini &ref) {
    KeyValues kv;
    for (const Line &l : ini.lines) {
        if (l.kind == Kind::Header) {
            kv.sections.insert(ref.norm(l.section));
        }
        if (l.kind != Kind::Key) {
            continue;
        }
        std::string k = ref.id(l.section, l.key);
        auto f = kv.vals.find(k);
        if (f == kv.vals.end()) {
            kv.order.push_back(k);
            // The first spelling met is kept for later calls that need a real name instead of the
            // folded one.
            kv.names[k] = l.section + "/" + l.key;
            kv.vals[k].push_back(l.value);
        } else {
            f->second.push_back(l.value);
        }
    }
    return kv;
}

Q_ini *read_text(const Q_ini_settings *s, std::string_view text, char *err, size_t errlen, const char *path) {
    // The settings are copied into the record, so the caller may change or destroy its own
    // afterwards. Null means the defaults.
    Q_ini_settings st = s != nullptr ? *s : Q_ini_settings{};
    auto ini = std::make_unique<Q_ini>();
    ini->settings = st;
    Reader r(st, *ini, text);
    if (!r.run()) {
        if (path != nullptr) {
            set_err(err, errlen, "%s: %s", path, r.error.c_str());
        } else {
            set_err(err, errlen, "%s", r.error.c_str());
        }
        return nullptr;
    }
    return ini.release();
}

} // namespace

extern "C" {

Q_API Q_ini_settings_t *Q_ini_settings_create(void) {
    return new (std::nothrow) Q_ini_settings();
}

Q_API void Q_ini_settings_destroy(Q_ini_settings_t *s) {
    delete s;
}

Q_API void Q_ini_settings_set_quote(Q_ini_settings_t *s, char quote, char escape) {
    if (s != nullptr) {
        s->quote = quote;
        s->escape = escape;
    }
}

Q_API bool Q_ini_settings_set_dup_mode(Q_ini_settings_t *s, int mode) {
    // Relies on Q_INI_DUP_ALL and Q_INI_DUP_ERROR being the lowest and highest modes; a new mode
    // has to lie between them or this check must change.
    if (s == nullptr || mode < Q_INI_DUP_ALL || mode > Q_INI_DUP_ERROR) {
        return false;
    }
    s->dup_mode = mode;
    return true;
}

Q_API bool Q_ini_settings_set_multi_mode(Q_ini_settings_t *s, int mode) {
    if (s == nullptr || mode < Q_INI_MULTI_LINES || mode > Q_INI_MULTI_FIRST) {
        return false;
    }
    s->multi_mode = mode;
    return true;
}

Q_API void Q_ini_settings_set_options(Q_ini_settings_t *s, unsigned options) {
    if (s != nullptr) {
        s->options = options;
    }
}

// Zero leaves a limit as it is, so one can be changed without knowing the other.
Q_API void Q_ini_settings_set_limits(Q_ini_settings_t *s, size_t max_size, size_t max_line) {
    if (s != nullptr) {
        if (max_size != 0) {
            s->max_size = max_size;
        }
        if (max_line != 0) {
            s->max_line = max_line;
        }
    }
}

Q_API Q_ini_t *Q_ini_create(const Q_ini_settings_t *s) {
    try {
        auto ini = std::make_unique<Q_ini>();
        if (s != nullptr) {
            ini->settings = *s;
        }
        return ini.release();
    } catch (...) {
        return nullptr;
    }
}

Q_API void Q_ini_destroy(Q_ini_t *ini) {
    delete ini;
}

Q_API Q_ini_t *Q_ini_read_str(const Q_ini_settings_t *s, const char *text, size_t len, char *err,
                              size_t errlen) {
    clear_err(err, errlen);
    if (text == nullptr) {
        set_err(err, errlen, "no text given");
        return nullptr;
    }
    try {
        // A length of (size_t)-1 means the text ends at its NUL byte and is measured here.
        return read_text(s, std::string_view(text, len == static_cast<size_t>(-1) ? std::strlen(text) : len),
                         err, errlen, nullptr);
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return nullptr;
    }
}

Q_API Q_ini_t *Q_ini_read_file(const Q_ini_settings_t *s, const char *path, char *err, size_t errlen) {
    clear_err(err, errlen);
    size_t max = s != nullptr ? s->max_size : Q_INI_DEFAULT_MAX_SIZE;
    char *data = nullptr;
    size_t len = 0;
    if (Q_fs_file_read_bytes(path, max, &data, &len, err, errlen) != Q_FS_OK) {
        return nullptr;
    }
    // Takes over the buffer right after the read, so it is freed on each way out, an exception in
    // read_text() included. The record keeps copies and does not need it.
    std::unique_ptr<char, decltype(&std::free)> hold(data, &std::free);
    try {
        return read_text(s, std::string_view(data, len), err, errlen, path);
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return nullptr;
    }
}

Q_API Q_ini_t *Q_ini_duplicate(const Q_ini_t *ini) {
    if (ini == nullptr) {
        return nullptr;
    }
    try {
        return copy_ini(*ini);
    } catch (...) {
        return nullptr;
    }
}

Q_API const char *Q_ini_get(const Q_ini_t *ini, const char *name) {
    return Q_ini_get_at(ini, name, 0);
}

// True for a key with an empty value too, since Q_ini_get_at() returns "" for that and null for a
// missing key.
Q_API bool Q_ini_has(const Q_ini_t *ini, const char *name) {
    return Q_ini_get_at(ini, name, 0) != nullptr;
}

Q_API size_t Q_ini_count(const Q_ini_t *ini, const char *name) {
    if (ini == nullptr || name == nullptr) {
        return 0;
    }
    try {
        const std::vector<It> *v = ini->find(name);
        return v == nullptr ? 0 : v->size();
    } catch (...) {
        return 0;
    }
}

// The pointer leads into the record and is not the caller's to free. It holds until that value is
// changed or removed or the record is destroyed; edits to other keys do not move it.
Q_API const char *Q_ini_get_at(const Q_ini_t *ini, const char *name, size_t index) {
    if (ini == nullptr || name == nullptr) {
        return nullptr;
    }
    try {
        const std::vector<It> *v = ini->find(name);
        return (v == nullptr || index >= v->size()) ? nullptr : (*v)[index]->value.c_str();
    } catch (...) {
        return nullptr;
    }
}

// Leaves the key with exactly one value; extra lines of a repeated key go. Null counts as "". The
// value is copied before the edit, so a pointer from Q_ini_get() on the same record may be passed.
Q_API bool Q_ini_set(Q_ini_t *ini, const char *name, const char *value) {
    if (ini == nullptr || name == nullptr) {
        return false;
    }
    try {
        return ini->set_values(name, {value == nullptr ? "" : value});
    } catch (...) {
        return false;
    }
}

Q_API bool Q_ini_add(Q_ini_t *ini, const char *name, const char *value) {
    if (ini == nullptr || name == nullptr) {
        return false;
    }
    try {
        return ini->add_value(name, value == nullptr ? "" : value);
    } catch (...) {
        return false;
    }
}

Q_API bool Q_ini_remove(Q_ini_t *ini, const char *name) {
    if (ini == nullptr || name == nullptr) {
        return false;
    }
    try {
        return ini->remove_key(name);
    } catch (...) {
        return false;
    }
}

Q_API bool Q_ini_section_has(const Q_ini_t *ini, const char *section) {
    if (ini == nullptr || section == nullptr) {
        return false;
    }
    try {
        return ini->has_section(section);
    } catch (...) {
        return false;
    }
}

// An empty section name removes the keys above the first header.
Q_API bool Q_ini_section_remove(Q_ini_t *ini, const char *section) {
    if (ini == nullptr || section == nullptr) {
        return false;
    }
    try {
        return ini->remove_section(section);
    } catch (...) {
        return false;
    }
}

// The prefix is compared with "section/key", so "net/" picks the keys of section net, and null or
// "" picks all keys. Keys before any section appear as "/key".
Q_API Q_hash_dict_t *Q_ini_list(const Q_ini_t *ini, const char *prefix) {
    if (ini == nullptr) {
        return nullptr;
    }
    Q_hash_dict_t *d = Q_hash_dict_create(16, 75, 0);
    if (d == nullptr) {
        return nullptr;
    }
    try {
        std::string_view pre = prefix == nullptr ? "" : prefix;
        for (const Line &l : ini->lines) {
            if (l.kind != Kind::Key) {
                continue;
            }
            std::string full = l.section + "/" + l.key;
            bool match = full.size() >= pre.size() &&
                         (ini->nocase() ? ascii_iequal(std::string_view(full).substr(0, pre.size()), pre)
                                        : std::string_view(full).substr(0, pre.size()) == pre);
            // Lines come in file order, so a repeated key is listed with its first value, the one
            // Q_ini_get() returns.
            if (match && !Q_hash_dict_has(d, full.c_str())) {
                Q_hash_dict_insert(d, full.c_str(), l.value.c_str());
            }
        }
        return d;
    } catch (...) {
        Q_hash_dict_destroy(d);
        return nullptr;
    }
}

Q_API char *Q_ini_write_str(const Q_ini_settings_t *s, const Q_ini_t *ini, char *err, size_t errlen) {
    clear_err(err, errlen);
    if (ini == nullptr) {
        set_err(err, errlen, "no INI record given");
        return nullptr;
    }
    try {
        std::string out;
        std::string error;
        // Without settings the record is written under those it was read or created with.
        const Q_ini_settings &ws = s != nullptr ? *s : ini->settings;
        if (!write_text(*ini, ws, out, error) || !reads_back(*ini, ws, out, error)) {
            set_err(err, errlen, "%s", error.c_str());
            return nullptr;
        }
        return dup_str(out);
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return nullptr;
    }
}

Q_API bool Q_ini_write_file(const Q_ini_settings_t *s, const Q_ini_t *ini, const char *path, char *err,
                            size_t errlen) {
    clear_err(err, errlen);
    if (ini == nullptr || path == nullptr) {
        set_err(err, errlen, "no INI record or path given");
        return false;
    }
    try {
        std::string out;
        std::string error;
        const Q_ini_settings &ws = s != nullptr ? *s : ini->settings;
        // Both steps finish before the file is touched, so a value that cannot be written leaves
        // the old file in place.
        if (!write_text(*ini, ws, out, error) || !reads_back(*ini, ws, out, error)) {
            set_err(err, errlen, "%s: %s", path, error.c_str());
            return false;
        }
        return Q_fs_file_write_bytes(path, out.data(), out.size(), err, errlen) == Q_FS_OK;
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return false;
    }
}

// Three-way merge: what changed differs in from base is applied to a copy of disk. If base has
// port=80, changed has port=81 and disk has port=80 under a new comment, the result has port=81
// with the comment kept. Keys the program left alone keep their disk values.
Q_API Q_ini_t *Q_ini_merge(const Q_ini_t *changed, const Q_ini_t *disk, const Q_ini_t *base) {
    if (changed == nullptr || disk == nullptr || base == nullptr) {
        return nullptr;
    }
    try {
        std::unique_ptr<Q_ini> out(copy_ini(*disk));
        // All names are folded the way disk does it, since the result takes over its settings.
        KeyValues now = collect(*changed, *disk);
        KeyValues was = collect(*base, *disk);
        // Sections that changed gained (even empty ones) appear in the result.
        for (const Line &l : changed->lines) {
            if (l.kind == Kind::Header && was.sections.count(disk->norm(l.section)) == 0) {
                out->ensure_section(l.section);
            }
        }
        for (const std::string &k : now.order) {
            auto b = was.vals.find(k);
            const std::vector<std::string> &v = now.vals[k];
            // The whole list of values is compared, so one added or reordered value makes the
            // program's list replace the one on disk, even where the disk value was edited too.
            if (b == was.vals.end() || b->second != v) {
                out->set_values(now.names[k], v);
            }
        }
        for (const std::string &k : was.order) {
            // The key was in base and the program has removed it, so it goes from the result as
            // well.
            if (now.vals.count(k) == 0) {
                out->remove_key(was.names[k]);
            }
        }
        // Runs after the key removals, so that keys still present in out are ones the result
        // really keeps.
        for (const std::string &sec : was.sections) {
            if (now.sections.count(sec) != 0) {
                continue;
            }
            bool still_used = false;
            for (const auto &kv : out->keys) {
                // A section the program dropped stays if keys remain in it, such as one added by
                // hand on disk in the meantime.
                if (!kv.second.empty() && out->norm(kv.second.front()->section) == sec) {
                    still_used = true;
                    break;
                }
            }
            if (!still_used) {
                out->remove_section(sec);
            }
        }
        return out.release();
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
