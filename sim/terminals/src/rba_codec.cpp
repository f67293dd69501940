// The RBA message codec of the simulated terminal: the text between STX and
// ETX is a two-digit id, a '.', and fields separated by FS; a field may hold
// items separated by GS, and EMV data travels as tag items.
#include "rba.h"

#include <cctype>
#include <cstdio>

namespace termsim::rba {

// Empty pieces are kept, so the result has one entry more than there are separators: "a,,b" split
// at ',' gives "a", "" and "b", and empty text gives one empty string. join() relies on this to
// rebuild the same text.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string join(const std::vector<std::string> &parts, char sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += parts[i];
    }
    return out;
}

bool Message::parse(const std::string &payload, Message &out) {
    out = Message{};
    if (payload.size() < 2 || !std::isdigit(static_cast<unsigned char>(payload[0])) ||
        !std::isdigit(static_cast<unsigned char>(payload[1]))) {
        return false;
    }
    out.id = payload.substr(0, 2);
    // The '.' may be missing: "00.00" and "0000" both leave the body "00". encode() writes the '.'
    // in either case.
    std::string body = payload.size() > 2 && payload[2] == '.' ? payload.substr(3) : payload.substr(2);
    out.fields = split(body, FS);
    return true;
}

std::string Message::body() const {
    return join(fields, FS);
}

std::string Message::encode() const {
    return id + "." + body();
}

std::vector<std::string> Message::items(size_t i) const {
    // An index past the end gives no items, while a field that is there but empty gives one empty
    // item.
    if (i >= fields.size()) {
        return {};
    }
    return split(fields[i], GS);
}

bool Tag::parse(const std::string &item, Tag &out) {
    out = Tag{};
    if (item.size() < 2) {
        return false;
    }
    out.prefix = item[0];
    size_t c1 = item.find(':', 1);
    if (c1 == std::string::npos || c1 == 1) {
        return false;
    }
    out.name = item.substr(1, c1 - 1);
    size_t c2 = item.find(':', c1 + 1);
    // The length between the colons is passed over, and the data runs to the end of the item. In
    // "T5A:08:h4761" c1 is 3 and c2 is 6, so the type is 'h' and the data "4761".
    if (c2 == std::string::npos || c2 + 1 >= item.size()) {
        return false;
    }
    out.type = item[c2 + 1];
    out.data = item.substr(c2 + 2);
    return true;
}

std::string Tag::encode() const {
    // Hex data takes two characters a byte, so 16 digits are written as length "08"; other types
    // count characters.
    size_t bytes = type == 'h' ? data.size() / 2 : data.size();
    char len[16];
    std::snprintf(len, sizeof len, "%02zX", bytes);
    return std::string(1, prefix) + name + ":" + len + ":" + std::string(1, type) + data;
}

} // namespace termsim::rba
