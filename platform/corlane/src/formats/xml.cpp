// XML documents over pugixml.  Node and attribute handles are pugixml's own
// node records, so they stay valid while the document lives.  The writer is
// ours: it guarantees well-formed output whatever the tree holds.
#include <corlane/xml.h>

#include "core/util.h"
#include "fileio.h"
#include "utf8.h"

#include <pugixml.hpp>

#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_set>
#include <vector>

// Offers a C interface to XML trees: reading, building, navigating, XPath queries and writing.
// Both readers end in read_text, which parses, checks the top level and then has walk check the
// elements, so a document is handed out after it has passed every step. The functions taking a
// node or attribute turn the opaque handle into a pugixml object with N or A, and results go back
// through H. The flags given at reading stay with the document, because queries on it must fold
// names the same way. Output goes through Writer, which repairs names and characters while writing
// and leaves the tree unchanged.
#define Q_XML_STR2(x) #x
// Two steps are needed so that the argument is expanded before it is quoted; with one step the
// message in walk would show the macro's name instead of the number.
#define Q_XML_STR(x) Q_XML_STR2(x)

using corlane::fmt::set_err;

struct Q_xml_doc {
    pugi::xml_document d;
    // Read flags, kept for query_for. A document made by Q_xml_create_doc keeps 0, so its queries
    // stay case-sensitive.
    unsigned flags = 0;
};

struct Q_xml_nodeset {
    // Refers to nodes and attributes inside a document's tree and owns none of them, so it must
    // not be used after that document is destroyed.
    pugi::xpath_node_set set;
};

namespace {

// A null handle becomes a null pugixml node, whose accessors return empty results. That is why
// many functions below need no null check of their own.
pugi::xml_node N(const Q_xml_node_t *n) {
    return pugi::xml_node(reinterpret_cast<pugi::xml_node_struct *>(const_cast<Q_xml_node_t *>(n)));
}
Q_xml_node_t *H(pugi::xml_node n) {
    // A null pugixml node gives a null pointer, so "not found" reaches the caller as nullptr
    // without a special case.
    return reinterpret_cast<Q_xml_node_t *>(n.internal_object());
}
pugi::xml_attribute A(const Q_xml_attr_t *a) {
    return pugi::xml_attribute(reinterpret_cast<pugi::xml_attribute_struct *>(const_cast<Q_xml_attr_t *>(a)));
}
Q_xml_attr_t *H(pugi::xml_attribute a) {
    return reinterpret_cast<Q_xml_attr_t *>(a.internal_object());
}

// Folds ASCII letters only and ignores the locale; bytes of multi-byte characters pass unchanged,
// so UTF-8 text stays intact.
void lower(std::string &s) {
    for (auto &c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

// Neither argument may be null; the callers test the name before they get here.
bool eq_nocase(const char *a, const char *b) {
    return strcasecmp(a, b) == 0;
}

// "line L, column C" of a byte offset in the input.
std::string where(std::string_view s, size_t off) {
    // Clamping keeps the loop below inside the input when the offset lies past its end.
    if (off > s.size()) {
        off = s.size();
    }
    size_t line = 1;
    size_t start = 0;
    for (size_t i = 0; i < off; ++i) {
        if (s[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(off - start + 1);
}

bool unique_attributes(pugi::xml_node n) {
    // The views point at the names held by the tree, so no name may change while this set is in
    // use.
    std::unordered_set<std::string_view> seen;
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        if (!seen.insert(a.name()).second) {
            return false;
        }
    }
    return true;
}

// Walks the tree without recursion: checks the depth and repeated
// attributes (after folding names), and folds names.
const char *walk(pugi::xml_node top, bool fold) {
    // Number of levels between n and the children of top, so the root element is checked as level
    // 1.
    size_t depth = 0;
    pugi::xml_node n = top.first_child();
    while (n) {
        if (n.type() == pugi::node_element) {
            // Writer::node recurses once per level, so this limit also bounds the recursion when a
            // tree is written as it was read.
            if (depth + 1 > Q_XML_MAX_DEPTH) {
                return "elements nested deeper than " Q_XML_STR(Q_XML_MAX_DEPTH) " levels";
            }
            if (fold) {
                // The name is copied because lower edits in place, while pugixml hands out a
                // read-only pointer.
                std::string name = n.name();
                lower(name);
                n.set_name(name.c_str());
                for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                    std::string an = a.name();
                    lower(an);
                    a.set_name(an.c_str());
                }
            }
            // This has to follow the folding: ID and id are two attributes in a case-sensitive
            // read but one repeated attribute once folded.
            if (n.first_attribute() && !unique_attributes(n)) {
                return "repeated attribute";
            }
        }
        if (n.first_child()) {
            n = n.first_child();
            ++depth;
            continue;
        }
        // Climbs until a node has a next sibling. On reaching top the unsigned depth wraps below
        // zero, but the loop ends right after, before depth is read again.
        while (n && !n.next_sibling() && n != top) {
            n = n.parent();
            --depth;
        }
        if (!n || n == top) {
            break;
        }
        n = n.next_sibling();
    }
    return nullptr;
}

// Returns a document the caller owns, or nullptr with the reason in err. On each early return the
// unique_ptr frees the partly checked tree.
Q_xml_doc_t *read_text(std::string_view in, unsigned flags, char *err, size_t errlen) {
    set_err(err, errlen, "");
    if (in.size() > Q_XML_MAX_SIZE) {
        set_err(err, errlen, "document larger than " + std::to_string(Q_XML_MAX_SIZE) + " bytes");
        return nullptr;
    }
    auto doc = std::make_unique<Q_xml_doc>();
    doc->flags = flags;
    // Comments and processing instructions are not asked for, so they are
    // dropped; the doctype is kept only to be refused below.  Read as a
    // fragment so that text outside the root element is seen and refused.
    unsigned opts =
        pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype | pugi::parse_fragment;
    pugi::xml_parse_result r = doc->d.load_buffer(in.data(), in.size(), opts);
    if (!r) {
        set_err(err, errlen,
                std::string(r.description()) + " at " + where(in, static_cast<size_t>(r.offset)));
        return nullptr;
    }
    // Fragment mode accepts empty input and several roots, so the count has to be made here.
    size_t roots = 0;
    for (pugi::xml_node n = doc->d.first_child(); n; n = n.next_sibling()) {
        switch (n.type()) {
        case pugi::node_doctype:
            set_err(err, errlen, "document type declarations are not allowed");
            return nullptr;
        case pugi::node_element:
            ++roots;
            break;
        case pugi::node_declaration:
            // Comparing with the first child also refuses a second declaration, as that one cannot
            // be first.
            if (n != doc->d.first_child()) {
                set_err(err, errlen, "declaration not at the start");
                return nullptr;
            }
            break;
        default:
            // CDATA at the top level ends here too. Whitespace alone does not, because the default
            // parse options drop it, so a line break after the declaration is fine.
            set_err(err, errlen, "text outside the root element");
            return nullptr;
        }
    }
    if (roots != 1) {
        set_err(err, errlen, roots == 0 ? "no root element" : "more than one root element");
        return nullptr;
    }
    if (const char *bad = walk(doc->d, (flags & Q_XML_READ_NOCASE) != 0)) {
        set_err(err, errlen, bad);
        return nullptr;
    }
    return doc.release();
}

// ---- writing ----

struct Writer {
    // The field order matters: write fills this struct by position with the buffer, the indent
    // flag and the quotes flag.
    std::string out;
    bool indent;
    bool quotes;

    // Escapes character data; attr is true inside an attribute value. A malformed byte becomes
    // U+FFFD, and characters that XML 1.0 forbids are left out, since even a character reference
    // could not carry them.
    void text(std::string_view s, bool attr) {
        for (size_t i = 0; i < s.size();) {
            uint32_t cp;
            size_t n = corlane::fmt::utf8_seq(s, i, cp);
            if (n == 0) {
                out += corlane::fmt::kReplacement;
                ++i;
                continue;
            }
            i += n;
            if (n > 1) {
                if (cp != 0xFFFE && cp != 0xFFFF) {
                    // i has already moved past the sequence, so its bytes start at i - n.
                    out.append(s.data() + i - n, n);
                }
                continue;
            }
            char c = static_cast<char>(cp);
            switch (c) {
            case '<':
                out += "&lt;";
                break;
            // Escaping every > keeps the sequence ]]> out of text, where XML does not allow it.
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                // Attribute values are written between double quotes, so this one must be escaped
                // there, while an apostrophe may stand as it is.
                out += attr || quotes ? "&quot;" : "\"";
                break;
            case '\'':
                out += quotes ? "&apos;" : "'";
                break;
            case '\t':
                // A parser turns a literal tab or line break in an attribute value into a space;
                // the character reference survives reading.
                out += attr ? "&#9;" : "\t";
                break;
            case '\n':
                out += attr ? "&#10;" : "\n";
                break;
            case '\r':
                // Parsers turn a bare carriage return into a line feed, so it is written as a
                // reference in text as well as in attributes.
                out += "&#13;";
                break;
            default:
                if (cp >= 0x20) { // other control characters cannot be written
                    out += c;
                }
            }
        }
    }

    // Writes a name with unusable characters replaced by underscores. An empty name becomes a
    // single underscore, "1a" becomes "_1a" and "a b" becomes "a_b".
    void name(std::string_view s) {
        if (s.empty()) {
            out += '_';
            return;
        }
        auto start = [](unsigned char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        };
        // The underscore is added in front rather than put in place of the character, so a leading
        // digit is kept. A first byte of 0x80 or more is left to the loop below.
        if (!start(static_cast<unsigned char>(s[0])) && static_cast<unsigned char>(s[0]) < 0x80) {
            out += '_';
        }
        // A colon is kept only as the one separator of a prefixed name.
        size_t colon = s.find(':');
        // "a:b" keeps its colon; "a:b:c", ":a" and "a:" do not, and come out as "a_b_c", "__a" and
        // "a_".
        bool qname = colon != std::string_view::npos && colon > 0 && colon + 1 < s.size() &&
                     s.find(':', colon + 1) == std::string_view::npos;
        for (size_t i = 0; i < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                uint32_t cp;
                size_t n = corlane::fmt::utf8_seq(s, i, cp);
                // Letters outside ASCII are fine in names; symbols and
                // anything malformed are not worth telling apart here.
                if (n == 0 || cp == 0xFFFE || cp == 0xFFFF || (cp >= 0x80 && cp < 0xC0) || cp == 0xD7 ||
                    cp == 0xF7) {
                    // A refused character gives one underscore however many bytes it has; a
                    // malformed sequence is skipped one byte at a time, with an underscore for
                    // each.
                    out += '_';
                    i += n == 0 ? 1 : n;
                } else {
                    out.append(s.data() + i, n);
                    i += n;
                }
                continue;
            }
            bool ok = start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || (c == ':' && qname);
            out += ok ? static_cast<char>(c) : '_';
            ++i;
        }
    }

    // Nothing can be escaped inside CDATA, so forbidden characters are dropped and malformed bytes
    // become U+FFFD.
    void cdata(std::string_view s) {
        out += "<![CDATA[";
        for (size_t i = 0; i < s.size();) {
            if (s.compare(i, 3, "]]>") == 0) {
                // Splits the terminator over two sections: "a]]>b" is written as
                // <![CDATA[a]]]]><![CDATA[>b]]>, which reads back as the same text.
                out += "]]]]><![CDATA[>";
                i += 3;
                continue;
            }
            uint32_t cp;
            size_t n = corlane::fmt::utf8_seq(s, i, cp);
            if (n == 0) {
                out += corlane::fmt::kReplacement;
                ++i;
                continue;
            }
            if ((cp >= 0x20 || cp == '\t' || cp == '\n' || cp == '\r') && cp != 0xFFFE && cp != 0xFFFF) {
                out.append(s.data() + i, n);
            }
            i += n;
        }
        out += "]]>";
    }

    // Names that come out the same after replacing characters would repeat
    // an attribute: only the first is written.
    void attrs(pugi::xml_node n) {
        std::unordered_set<std::string> seen;
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            // Remembers where this attribute begins so that it can be rolled back. With the names
            // "a b" and "a?b" both come out as a_b, and the second is cut off again, including its
            // leading space.
            size_t mark = out.size();
            out += ' ';
            name(a.name());
            if (!seen.insert(out.substr(mark + 1)).second) {
                out.resize(mark);
                continue;
            }
            out += "=\"";
            text(a.value(), true);
            out += '"';
        }
    }

    void nl(size_t depth) {
        out += '\n';
        out.append(depth * 2, ' ');
    }

    // Writes one node and what is below it; depth only sets the indentation. Node types without a
    // case here produce no output.
    void node(pugi::xml_node n, size_t depth, bool pretty) {
        switch (n.type()) {
        case pugi::node_pcdata:
            text(n.value(), false);
            return;
        case pugi::node_cdata:
            cdata(n.value());
            return;
        case pugi::node_declaration:
            out += "<?xml";
            attrs(n);
            out += "?>";
            return;
        case pugi::node_element:
            break;
        default:
            return;
        }
        out += '<';
        name(n.name());
        attrs(n);
        if (!n.first_child()) {
            out += "/>";
            return;
        }
        out += '>';
        bool mixed = false;
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
                mixed = true;
            }
        }
        // Line breaks put beside text would become part of that text. An element with text or
        // CDATA is therefore written flat, and passing block down keeps everything inside it flat
        // too.
        bool block = pretty && !mixed;
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
            if (block) {
                nl(depth + 1);
            }
            node(c, depth + 1, block);
        }
        if (block) {
            nl(depth);
        }
        out += "</";
        name(n.name());
        out += '>';
    }

    void document(pugi::xml_node d, bool declaration) {
        // A declaration in the tree is written whether or not one was asked for; the standard one
        // is added only when the tree has none, so there are never two from this step.
        bool has_decl = false;
        for (pugi::xml_node c = d.first_child(); c; c = c.next_sibling()) {
            has_decl = has_decl || c.type() == pugi::node_declaration;
        }
        bool first = true;
        if (declaration && !has_decl) {
            out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
            first = false;
        }
        for (pugi::xml_node c = d.first_child(); c; c = c.next_sibling()) {
            // Top-level nodes go on separate lines even without indenting, and no line break
            // follows the last one.
            if (!first) {
                out += '\n';
            }
            first = false;
            node(c, 0, indent);
        }
    }
};

char *write(pugi::xml_node n, unsigned flags) {
    Writer w{std::string(), (flags & Q_XML_WRITE_INDENT) != 0, (flags & Q_XML_WRITE_QUOTES) != 0};
    // The handle from Q_xml_doc_node leads here too, so Q_xml_node_write on it writes the whole
    // document. For other nodes the declaration flag has no effect.
    if (n.type() == pugi::node_document) {
        w.document(n, (flags & Q_XML_WRITE_DECLARATION) != 0);
    } else {
        w.node(n, 0, w.indent);
    }
    return corlane::dup_str(w.out);
}

// XPath names are folded for documents read without case; quoted literals
// keep their case.  Every XPath function, axis and node test is lower case.
std::string query_for(const Q_xml_doc_t *doc, const char *query) {
    std::string q(query);
    if (doc == nullptr || (doc->flags & Q_XML_READ_NOCASE) == 0) {
        return q;
    }
    // Holds the quote that opened the current literal, or 0 outside one. The other kind of quote
    // does not close it. For a folded document, //Item[@ID="Ab"] becomes //item[@id="Ab"].
    char quote = 0;
    for (auto &c : q) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return q;
}

const char *item_text(const pugi::xpath_node &x) {
    if (x.attribute()) {
        return x.attribute().value();
    }
    pugi::xml_node n = x.node();
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        return n.value();
    }
    // Gives the first text or CDATA child, not all the text joined: for <a>x<b/>y</a> the result
    // is "x". Without such a child it is an empty string.
    return n.child_value();
}

} // namespace

extern "C" {

Q_API Q_xml_doc_t *Q_xml_read(const char *text, size_t len, unsigned flags, char *err, size_t errlen) {
    // Exceptions are turned into an error message here, since they must not travel into a C
    // caller.
    try {
        if (text == nullptr) {
            set_err(err, errlen, "no text");
            return nullptr;
        }
        // A length of all one bits means that the text is NUL-terminated.
        if (len == static_cast<size_t>(-1)) {
            len = std::strlen(text);
        }
        return read_text(std::string_view(text, len), flags, err, errlen);
    } catch (const std::exception &e) {
        set_err(err, errlen, e.what());
        return nullptr;
    }
}

Q_API Q_xml_doc_t *Q_xml_read_file(const char *path, size_t max_size, unsigned flags, char *err,
                                   size_t errlen) {
    try {
        // Zero asks for the built-in limit, and a larger value is cut down to it, so a caller can
        // only tighten the limit.
        if (max_size == 0 || max_size > Q_XML_MAX_SIZE) {
            max_size = Q_XML_MAX_SIZE;
        }
        std::string data;
        std::string msg;
        if (!corlane::fmt::read_file(path, max_size, data, msg)) {
            set_err(err, errlen, msg);
            return nullptr;
        }
        // load_buffer parses a copy of its own, so the tree does not point into data, which goes
        // away on return.
        return read_text(data, flags, err, errlen);
    } catch (const std::exception &e) {
        set_err(err, errlen, e.what());
        return nullptr;
    }
}

Q_API Q_xml_doc_t *Q_xml_create_doc(const char *root_name) {
    return corlane::guarded(static_cast<Q_xml_doc_t *>(nullptr), [&]() -> Q_xml_doc_t * {
        auto doc = std::make_unique<Q_xml_doc>();
        // A null root name gives an empty document, to be filled through Q_xml_doc_node and
        // Q_xml_node_add_child.
        if (root_name != nullptr && !doc->d.append_child(root_name)) {
            return nullptr;
        }
        return doc.release();
    });
}

// Frees the whole tree, so node and attribute handles and the strings obtained from it end here.
// Node sets are separate objects and still need their own destroy call.
Q_API void Q_xml_doc_destroy(Q_xml_doc_t *doc) {
    delete doc;
}

Q_API Q_xml_node_t *Q_xml_doc_node(const Q_xml_doc_t *doc) {
    return doc != nullptr ? H(doc->d) : nullptr;
}

Q_API Q_xml_node_t *Q_xml_doc_root(const Q_xml_doc_t *doc) {
    // The first element at the top level, skipping a declaration; nullptr for a document without
    // elements.
    return doc != nullptr ? H(doc->d.document_element()) : nullptr;
}

Q_API char *Q_xml_write(const Q_xml_doc_t *doc, unsigned flags) {
    if (doc == nullptr) {
        return nullptr;
    }
    return corlane::guarded(static_cast<char *>(nullptr), [&] { return write(doc->d, flags); });
}

Q_API char *Q_xml_node_write(const Q_xml_node_t *node, unsigned flags) {
    if (node == nullptr) {
        return nullptr;
    }
    return corlane::guarded(static_cast<char *>(nullptr), [&] { return write(N(node), flags); });
}

Q_API Q_xml_node_type_t Q_xml_node_type(const Q_xml_node_t *node) {
    switch (N(node).type()) {
    case pugi::node_null:
        return Q_XML_NODE_NONE;
    case pugi::node_document:
        return Q_XML_NODE_DOCUMENT;
    case pugi::node_element:
        return Q_XML_NODE_ELEMENT;
    case pugi::node_pcdata:
        return Q_XML_NODE_TEXT;
    case pugi::node_cdata:
        return Q_XML_NODE_CDATA;
    case pugi::node_declaration:
        return Q_XML_NODE_DECLARATION;
    default:
        return Q_XML_NODE_OTHER;
    }
}

Q_API const char *Q_xml_node_name(const Q_xml_node_t *node) {
    pugi::xml_node n = N(node);
    // Only elements report a name; a declaration gives an empty string although pugixml stores one
    // for it.
    return n.type() == pugi::node_element ? n.name() : "";
}

Q_API const char *Q_xml_node_text(const Q_xml_node_t *node) {
    pugi::xml_node n = N(node);
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        return n.value();
    }
    return n.child_value();
}

Q_API bool Q_xml_node_set_text(Q_xml_node_t *node, const char *text) {
    pugi::xml_node n = N(node);
    if (text == nullptr) {
        text = "";
    }
    return corlane::guarded(false, [&] {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
            return n.set_value(text);
        }
        // Replaces the first text or CDATA child, or appends a text child if there is none; other
        // children stay. Setting "y" on <a>x<b/></a> gives <a>y<b/></a>. Other node types return
        // false.
        return n.type() == pugi::node_element && n.text().set(text);
    });
}

Q_API Q_xml_node_t *Q_xml_node_parent(const Q_xml_node_t *node) {
    // The parent of the root element is the document node, not null, so a loop going upwards sees
    // one more node after the root.
    return H(N(node).parent());
}

Q_API Q_xml_node_t *Q_xml_node_first_child(const Q_xml_node_t *node) {
    return H(N(node).first_child());
}

Q_API Q_xml_node_t *Q_xml_node_next_sibling(const Q_xml_node_t *node) {
    return H(N(node).next_sibling());
}

Q_API size_t Q_xml_node_num_children(const Q_xml_node_t *node) {
    size_t n = 0;
    // Counts text, CDATA and declaration nodes as well as elements.
    for (pugi::xml_node c = N(node).first_child(); c; c = c.next_sibling()) {
        ++n;
    }
    return n;
}

Q_API Q_xml_node_t *Q_xml_node_child(const Q_xml_node_t *node, const char *name) {
    for (pugi::xml_node c = N(node).first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && (name == nullptr || std::strcmp(c.name(), name) == 0)) {
            return H(c);
        }
    }
    return nullptr;
}

Q_API Q_xml_node_t *Q_xml_node_child_nocase(const Q_xml_node_t *node, const char *name) {
    for (pugi::xml_node c = N(node).first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && (name == nullptr || eq_nocase(c.name(), name))) {
            return H(c);
        }
    }
    return nullptr;
}

Q_API Q_xml_node_t *Q_xml_node_next_element(const Q_xml_node_t *node, const char *name) {
    // Starts after the given node, so Q_xml_node_child followed by repeated calls with the same
    // name visits each matching child once.
    for (pugi::xml_node c = N(node).next_sibling(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && (name == nullptr || std::strcmp(c.name(), name) == 0)) {
            return H(c);
        }
    }
    return nullptr;
}

Q_API Q_xml_node_t *Q_xml_node_add_child(Q_xml_node_t *node, const char *name, const char *text) {
    pugi::xml_node n = N(node);
    if (name == nullptr || *name == '\0' ||
        (n.type() != pugi::node_element && n.type() != pugi::node_document)) {
        return nullptr;
    }
    return corlane::guarded(static_cast<Q_xml_node_t *>(nullptr), [&]() -> Q_xml_node_t * {
        pugi::xml_node c = n.append_child(name);
        // Null and empty text differ: null leaves the element without children, written as <a/>,
        // while "" adds an empty text node, which is written as <a></a>.
        if (c && text != nullptr) {
            c.text().set(text);
        }
        return H(c);
    });
}

// On success the node and everything below it are freed, so handles into that part must not be
// used again. The document node has no parent and gives false.
Q_API bool Q_xml_node_remove(Q_xml_node_t *node) {
    pugi::xml_node n = N(node);
    pugi::xml_node p = n.parent();
    return p && p.remove_child(n);
}

// Frees the children with all their descendants; attributes of the node itself stay.
Q_API void Q_xml_node_remove_children(Q_xml_node_t *node) {
    pugi::xml_node n = N(node);
    while (n.first_child()) {
        n.remove_child(n.first_child());
    }
}

Q_API bool Q_xml_node_insert_attribute(Q_xml_node_t *node, const char *name, const char *value) {
    pugi::xml_node n = N(node);
    if (n.type() != pugi::node_element || name == nullptr || *name == '\0') {
        return false;
    }
    if (value == nullptr) {
        value = "";
    }
    return corlane::guarded(false, [&] {
        // An existing attribute gets the new value in place, so adding the same name twice does
        // not create a repeated attribute. The comparison is case-sensitive.
        pugi::xml_attribute a = n.attribute(name);
        if (!a) {
            a = n.append_attribute(name);
        }
        return a && a.set_value(value);
    });
}

Q_API const char *Q_xml_node_attribute(const Q_xml_node_t *node, const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    pugi::xml_attribute a = N(node).attribute(name);
    // nullptr means that the attribute is absent; one that is present but empty gives "".
    return a ? a.value() : nullptr;
}

Q_API const char *Q_xml_node_attribute_nocase(const Q_xml_node_t *node, const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (pugi::xml_attribute a = N(node).first_attribute(); a; a = a.next_attribute()) {
        // If several names differ only in case, the first in document order wins.
        if (eq_nocase(a.name(), name)) {
            return a.value();
        }
    }
    return nullptr;
}

Q_API bool Q_xml_node_remove_attribute(Q_xml_node_t *node, const char *name) {
    return name != nullptr && N(node).remove_attribute(name);
}

Q_API Q_xml_attr_t *Q_xml_node_first_attribute(const Q_xml_node_t *node) {
    return H(N(node).first_attribute());
}
Q_API Q_xml_attr_t *Q_xml_attr_next(const Q_xml_attr_t *attr) {
    return H(A(attr).next_attribute());
}
Q_API const char *Q_xml_attr_name(const Q_xml_attr_t *attr) {
    return attr != nullptr ? A(attr).name() : nullptr;
}
Q_API const char *Q_xml_attr_value(const Q_xml_attr_t *attr) {
    return attr != nullptr ? A(attr).value() : nullptr;
}

Q_API Q_xml_nodeset_t *Q_xml_xpath(const Q_xml_doc_t *doc, const Q_xml_node_t *ctx, const char *query,
                                   char *err, size_t errlen) {
    set_err(err, errlen, "");
    if ((doc == nullptr && ctx == nullptr) || query == nullptr) {
        set_err(err, errlen, "no document or query");
        return nullptr;
    }
    try {
        // ctx takes precedence as the starting point, but doc still decides on name folding. With
        // ctx alone the query is used exactly as given.
        pugi::xml_node from = ctx != nullptr ? N(ctx) : pugi::xml_node(doc->d);
        pugi::xpath_query q(query_for(doc, query).c_str());
        auto set = std::make_unique<Q_xml_nodeset>();
        // Throws for an expression that does not yield nodes, such as count(//a), and the catch
        // below reports it. A query without matches gives an empty set, not nullptr.
        set->set = q.evaluate_node_set(from);
        // Document order makes index 0 the first match in the document, which Q_xml_find and
        // Q_xml_find_text depend on.
        set->set.sort();
        return set.release();
    } catch (const std::exception &e) {
        set_err(err, errlen, std::string("bad query \"") + query + "\": " + e.what());
        return nullptr;
    }
}

Q_API size_t Q_xml_nodeset_count(const Q_xml_nodeset_t *set) {
    return set != nullptr ? set->set.size() : 0;
}

Q_API Q_xml_node_t *Q_xml_nodeset_node(const Q_xml_nodeset_t *set, size_t index) {
    // An attribute result has no node handle to return; its value is available through
    // Q_xml_nodeset_text.
    if (set == nullptr || index >= set->set.size() || set->set[index].attribute()) {
        return nullptr;
    }
    return H(set->set[index].node());
}

Q_API const char *Q_xml_nodeset_text(const Q_xml_nodeset_t *set, size_t index) {
    if (set == nullptr || index >= set->set.size()) {
        return nullptr;
    }
    return item_text(set->set[index]);
}

Q_API void Q_xml_nodeset_destroy(Q_xml_nodeset_t *set) {
    delete set;
}

Q_API Q_xml_node_t *Q_xml_find(const Q_xml_doc_t *doc, const Q_xml_node_t *ctx, const char *query) {
    // No error buffer is passed, so a bad query and one without matches both give nullptr. The
    // node set functions accept the null set that a failed query returns.
    Q_xml_nodeset_t *set = Q_xml_xpath(doc, ctx, query, nullptr, 0);
    Q_xml_node_t *n = Q_xml_nodeset_node(set, 0);
    Q_xml_nodeset_destroy(set);
    return n;
}

Q_API const char *Q_xml_find_text(const Q_xml_doc_t *doc, const Q_xml_node_t *ctx, const char *query) {
    Q_xml_nodeset_t *set = Q_xml_xpath(doc, ctx, query, nullptr, 0);
    // The string belongs to the document's tree and not to the set, so it remains valid after the
    // set is destroyed, until the tree is changed there or freed.
    const char *t = Q_xml_nodeset_text(set, 0);
    Q_xml_nodeset_destroy(set);
    return t;
}

} // extern "C"
