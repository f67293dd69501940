#include "chip_tlv.h"

#include "text_util.h"

namespace panvy {

namespace {

constexpr int kMaxDepth = 8;
const char kHex[] = "0123456789ABCDEF";

std::string to_hex(std::string_view bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        s.push_back(kHex[u >> 4]);
        s.push_back(kHex[u & 0x0f]);
    }
    return s;
}

bool parse_level(std::string_view data, TagMap &out, std::string &err, int depth) {
    size_t i = 0;
    while (i < data.size()) {
        auto b = static_cast<unsigned char>(data[i]);
        if (b == 0x00 || b == 0xff) {
            ++i;
            continue;
        }
        size_t tag_start = i++;
        if ((b & 0x1f) == 0x1f) {
            for (;;) {
                if (i >= data.size()) {
                    err = "truncated tag";
                    return false;
                }
                auto nb = static_cast<unsigned char>(data[i++]);
                if (i - tag_start > 4) {
                    err = "tag too long";
                    return false;
                }
                if ((nb & 0x80) == 0) {
                    break;
                }
            }
        }
        std::string_view tag = data.substr(tag_start, i - tag_start);
        if (i >= data.size()) {
            err = "missing length of tag " + to_hex(tag);
            return false;
        }
        size_t len = static_cast<unsigned char>(data[i++]);
        if (len & 0x80) {
            size_t n = len & 0x7f;
            if (n == 0 || n > 3) {
                err = "unsupported length form of tag " + to_hex(tag);
                return false;
            }
            if (data.size() - i < n) {
                err = "truncated length of tag " + to_hex(tag);
                return false;
            }
            len = 0;
            for (size_t k = 0; k < n; ++k) {
                len = (len << 8) | static_cast<unsigned char>(data[i++]);
            }
        }
        if (data.size() - i < len) {
            err = "value of tag " + to_hex(tag) + " runs past the end";
            return false;
        }
        std::string_view value = data.substr(i, len);
        i += len;
        out.emplace(to_hex(tag), to_hex(value));
        if ((static_cast<unsigned char>(tag[0]) & 0x20) != 0) {
            if (depth >= kMaxDepth) {
                err = "nesting too deep";
                return false;
            }
            if (!parse_level(value, out, err, depth + 1)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool parse_chip_tlv(std::string_view hex, TagMap &out, std::string &err) {
    out.clear();
    std::string clean;
    clean.reserve(hex.size());
    for (char c : hex) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            clean.push_back(c);
        }
    }
    std::string bytes;
    if (!hex_decode(clean, bytes)) {
        err = "not hexadecimal text";
        return false;
    }
    if (!parse_level(bytes, out, err, 0)) {
        out.clear();
        return false;
    }
    return true;
}

} // namespace panvy
