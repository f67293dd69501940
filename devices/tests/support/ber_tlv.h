// A small BER-TLV reader of our own for the tests, apart from the TLV
// library the driver uses: hex text in, (tag, value) pairs out in order.
// Multi-byte tags and long-form lengths as EMV uses them; no templates
// opened.  Answers false on anything malformed.
#ifndef KESTRIX_TESTS_BER_TLV_H
#define KESTRIX_TESTS_BER_TLV_H

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace bertlv {

using Items = std::vector<std::pair<std::string, std::string>>;

inline bool decode(const std::string &hex, Items &out) {
    out.clear();
    if (hex.size() % 2 != 0) {
        return false;
    }
    std::vector<unsigned> b;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        std::string pair = hex.substr(i, 2);
        unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (end == nullptr || *end != '\0') {
            return false;
        }
        b.push_back(static_cast<unsigned>(v));
    }
    size_t i = 0;
    auto hx = [&](size_t from, size_t to) { return hex.substr(2 * from, 2 * (to - from)); };
    while (i < b.size()) {
        size_t t0 = i;
        if ((b[i++] & 0x1F) == 0x1F) {
            while (i < b.size() && (b[i] & 0x80) != 0) {
                ++i;
            }
            if (i++ >= b.size()) {
                return false;
            }
        }
        std::string tag = hx(t0, i);
        if (i >= b.size()) {
            return false;
        }
        size_t len = b[i++];
        if (len & 0x80) {
            size_t n = len & 0x7F;
            if (n == 0 || n > 4 || i + n > b.size()) {
                return false;
            }
            len = 0;
            for (size_t k = 0; k < n; ++k) {
                len = len << 8 | b[i++];
            }
        }
        if (i + len > b.size()) {
            return false;
        }
        out.emplace_back(tag, hx(i, i + len));
        i += len;
    }
    return true;
}

inline std::string value(const Items &items, const std::string &tag) {
    for (const auto &it : items) {
        if (it.first == tag) {
            return it.second;
        }
    }
    return "<absent>";
}

} // namespace bertlv

#endif
