/*
 * Walks BER-TLV bytes one data object at a time and holds the hex, tag and length helpers that the
 * tag set code builds on. The reader deals only in offsets: a caller passes the same position back
 * in, gets the place of each tag and value, and stops at the end or at an error. Going the other
 * way, tag names are checked as text and length fields are built from a byte count, within the
 * limits the reader accepts. No state is shared between calls.
 */
#include "ber.hpp"

#include <cstdarg>
#include <cstdio>
#include <string.h>

namespace telvar {

namespace {

std::string tag_hex(const uint8_t *data, const Tlv &t) {
    return hex_encode(data + t.tag_off, t.tag_len);
}

} // namespace

std::string fmt(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // The first vsnprintf only measures, but it uses up ap, so the second pass needs its own copy.
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string s;
    if (n > 0) {
        // The count leaves out the terminator: for "ab" n is 2, the write needs 3 bytes, and the
        // last resize drops the NUL again.
        s.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(s.data(), s.size(), format, ap2);
        s.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return s;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

} // namespace

// On an error pos stays at the first tag byte and out is untouched; both are set only after tag,
// length and value have been checked. For 9F 02 01 05 the tag takes 2 bytes, value_off is 3,
// value_len is 1 and pos becomes 4.
ReadResult read_tlv(const uint8_t *data, size_t size, size_t &pos, Tlv &out, std::string &err) {
    while (pos < size && data[pos] == 0x00) {
        ++pos;
    }
    if (pos >= size) {
        return ReadResult::End;
    }
    Tlv t;
    t.tag_off = pos;
    size_t p = pos + 1;
    if ((data[pos] & 0x1F) == 0x1F) {
        // Subsequent tag bytes: high bit set on all but the last.
        for (;;) {
            if (p >= size) {
                err = fmt("Truncated tag at offset %zu", pos);
                return ReadResult::Error;
            }
            // p - pos counts the tag bytes taken so far, so a fourth byte is still read and a
            // fifth is refused.
            if (p - pos >= kMaxTagBytes) {
                err = fmt("Tag at offset %zu is longer than %zu bytes", pos, kMaxTagBytes);
                return ReadResult::Error;
            }
            uint8_t b = data[p++];
            if ((b & 0x80) == 0) {
                break;
            }
        }
    }
    t.tag_len = p - pos;
    if (p >= size) {
        err = fmt("Tag %s at offset %zu has no length", tag_hex(data, t).c_str(), pos);
        return ReadResult::Error;
    }
    uint8_t l0 = data[p++];
    size_t len = 0;
    if (l0 < 0x80) {
        len = l0;
    } else if (l0 == 0x80) {
        err = fmt("Tag %s at offset %zu has an indefinite length", tag_hex(data, t).c_str(), pos);
        return ReadResult::Error;
    } else {
        size_t nbytes = l0 & 0x7Fu;
        if (nbytes > kMaxLengthBytes) {
            err = fmt("Tag %s at offset %zu has a length field of %zu bytes (at most %zu)",
                      tag_hex(data, t).c_str(), pos, nbytes, kMaxLengthBytes);
            return ReadResult::Error;
        }
        if (nbytes > size - p) {
            err = fmt("Tag %s at offset %zu has a truncated length field", tag_hex(data, t).c_str(), pos);
            return ReadResult::Error;
        }
        // Most significant byte first: after 82, the bytes 01 2C give 1 and then 1 << 8 | 0x2C =
        // 300.
        for (size_t i = 0; i < nbytes; ++i) {
            len = (len << 8) | data[p++];
        }
    }
    // p is at most size here, so the subtraction cannot wrap, while p + len could where size_t has
    // 32 bits.
    if (len > size - p) {
        err = fmt("Tag %s at offset %zu: length %zu runs past the end of the data (%zu bytes left)",
                  tag_hex(data, t).c_str(), pos, len, size - p);
        return ReadResult::Error;
    }
    t.value_off = p;
    t.value_len = len;
    pos = t.end();
    out = t;
    return ReadResult::Ok;
}

bool hex_decode(std::string_view hex, Bytes &out, std::string &err) {
    out.clear();
    if (hex.size() % 2 != 0) {
        err = fmt("Odd number of hex digits (%zu)", hex.size());
        return false;
    }
    // With the room reserved, the push_back calls below never reallocate and leave no partial copy
    // in freed memory.
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]);
        int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            size_t at = hi < 0 ? i : i + 1;
            unsigned char c = static_cast<unsigned char>(hex[at]);
            if (c >= 0x20 && c < 0x7F) {
                err = fmt("Invalid hex character '%c' at position %zu", c, at);
            } else {
                err = fmt("Invalid hex character 0x%02X at position %zu", c, at);
            }
            // Zeroes the bytes decoded so far but keeps their count, so callers must go by the
            // return value and not by out being empty.
            wipe(out);
            return false;
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string hex_encode(const uint8_t *data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.resize(size * 2);
    for (size_t i = 0; i < size; ++i) {
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return s;
}

bool is_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (char c : text) {
        if (hex_value(c) < 0) {
            return false;
        }
    }
    return true;
}

std::string to_upper(std::string_view text) {
    std::string s(text);
    upper_in_place(s);
    return s;
}

void upper_in_place(std::string &text) {
    for (auto &c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
}

bool tag_bytes_valid(const uint8_t *tag, size_t size) {
    if (size == 0 || size > kMaxTagBytes || tag[0] == 0x00) {
        return false;
    }
    if ((tag[0] & 0x1F) != 0x1F) {
        return size == 1;
    }
    // A lone 9F announces more bytes; without this test it would skip the loop below and pass.
    if (size == 1) {
        return false;
    }
    for (size_t i = 1; i < size; ++i) {
        bool more = (tag[i] & 0x80) != 0;
        if (more != (i + 1 < size)) {
            return false;
        }
    }
    return true;
}

bool tag_text_valid(std::string_view tag, std::string *norm) {
    if (tag.empty() || tag.size() > 2 * kMaxTagBytes || !is_hex(tag)) {
        return false;
    }
    Bytes b;
    std::string err;
    if (!hex_decode(tag, b, err) || !tag_bytes_valid(b.data(), b.size())) {
        return false;
    }
    if (norm != nullptr) {
        *norm = to_upper(tag);
    }
    return true;
}

// An empty result means the size needs more than kMaxLengthBytes bytes. 5 gives 05, 128 gives 81
// 80 and 300 gives 82 01 2C.
Bytes encode_length(size_t size) {
    Bytes out;
    if (size < 0x80) {
        out.push_back(static_cast<uint8_t>(size));
        return out;
    }
    size_t n = 0;
    for (size_t v = size; v != 0; v >>= 8) {
        ++n;
    }
    if (n > kMaxLengthBytes) {
        return out; // too long to be read back: the caller reports it
    }
    out.push_back(static_cast<uint8_t>(0x80 | n));
    for (size_t i = n; i-- > 0;) {
        out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    return out;
}

std::string encode_length_hex(size_t size) {
    Bytes b = encode_length(size);
    return hex_encode(b.data(), b.size());
}

// explicit_bzero is used because a plain memset just before release may be optimised away. The
// size of the string does not change.
void wipe(std::string &s) {
    if (!s.empty()) {
        explicit_bzero(s.data(), s.size());
    }
}

void wipe(Bytes &b) {
    if (!b.empty()) {
        explicit_bzero(b.data(), b.size());
    }
}

} // namespace telvar
