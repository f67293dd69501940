// Small documents for the structured receipts: an element tree written as
// XML (also used for the HTML fragments) and a JSON value, both written by
// corlane's writers, which keep any input well-formed (invalid UTF-8 becomes
// U+FFFD, control characters are escaped in JSON and left out in XML).
#ifndef SLIPWELL_RCPT_DOC_H
#define SLIPWELL_RCPT_DOC_H

#include "rcpt_base.h"

namespace rcpt {

struct XNode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string text;
    std::vector<XNode> kids;

    explicit XNode(std::string n, std::string t = {}) : name(std::move(n)), text(std::move(t)) {}
    XNode &add(std::string n, std::string t = {}) {
        kids.emplace_back(std::move(n), std::move(t));
        return kids.back();
    }
    // Sets an attribute, replacing one of the same name.
    XNode &attr(const std::string &n, std::string v);
};

// Compact, no declaration, apostrophes and quotes as entities.
std::string xml_write(const XNode &root);

struct JValue {
    enum Kind { String, Object, Array } kind = String;
    std::string str;
    std::vector<std::string> names; // object member names, parallel to values
    std::vector<JValue> values;     // object member values or array elements

    static JValue object() {
        JValue v;
        v.kind = Object;
        return v;
    }
    static JValue array() {
        JValue v;
        v.kind = Array;
        return v;
    }
    bool has_content() const { return kind != String && !values.empty(); }
    void set(std::string name, JValue v) {
        names.push_back(std::move(name));
        values.push_back(std::move(v));
    }
};

// Pretty JSON: one member per line, two-space indentation.
std::string json_write(const JValue &v);

// The member lists shared by the JSON and XML receipts: a named value, or a
// named group of members (custom fields, one line item), or for the line
// items block a list of groups.
struct Member {
    std::string name;
    std::string value;
    std::vector<Member> kids;
    bool group = false;
};

struct Doc {
    Q_hash_dict_t *out;
    const Q_hash_dict_t *in;
    Q_rcpt_fmt_t fmt;
    bool customer;
};

// The members of every block of one copy, in order; for JSON (custom fields
// as read) or XML (custom fields with case-insensitive keys).
void member_blocks(const Doc &d, bool for_xml,
                   const std::function<void(const char *block, const std::vector<Member> &members)> &emit);

} // namespace rcpt

#endif
