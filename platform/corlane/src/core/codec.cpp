// Base64 and hex codecs, URL and form encoding, checksums, bit reader.
#include <corlane/codec.h>

#include "util.h"

#include <zlib.h>

#include <new>
#include <string>
#include <vector>

using corlane::guarded;

namespace {

// Converts bytes to and from Base64, hex and URL escapes, parses form text into a dictionary,
// computes checksums and reads bit fields. Binary encoding builds unbroken text and then splits it
// into lines; decoding removes blanks, picks a codec and fills a vector that the exported calls
// copy out. The fixed-buffer and allocating variants share these helpers and differ only in how
// they deliver the result. The checksums keep no state between calls, whereas a bit reader owns a
// copy of its input and a position that successful reads and skips move forward.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for characters outside the alphabet, including '=', so padding anywhere but at the
// end is refused by decode_b64.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

bool skip(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Length without line breaks or NUL. Base64 rounds up to whole groups of three bytes: 4 bytes make
// (4 + 2) / 3 = 2 groups, hence 8 characters.
size_t raw_len(int codec, size_t len) {
    return codec == Q_BINCODEC_HEX ? 2 * len : 4 * ((len + 2) / 3);
}

void encode_raw(int codec, const uint8_t *d, size_t len, std::string &out) {
    if (codec == Q_BINCODEC_HEX) {
        for (size_t i = 0; i < len; ++i) {
            out += corlane::kHexUpper[d[i] >> 4];
            out += corlane::kHexUpper[d[i] & 0x0F];
        }
        return;
    }
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes: 4D 61 6E splits
        // into 19, 22, 5 and 46, giving "TWFu".
        uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8) | d[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One leftover byte fills two characters, the second padded with zero bits, and "==" completes
    // the group: 4D becomes "TQ==".
    if (len - i == 1) {
        uint32_t v = uint32_t{d[i]} << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (len - i == 2) {
        uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
}

bool encode(int codec, const void *data, size_t len, size_t line_len, std::string &out) {
    if ((codec != Q_BINCODEC_BASE64 && codec != Q_BINCODEC_HEX) || (data == nullptr && len != 0) ||
        len > SIZE_MAX / 4) {
        return false;
    }
    std::string raw;
    raw.reserve(raw_len(codec, len));
    encode_raw(codec, static_cast<const uint8_t *>(data), len, raw);
    if (line_len == 0) {
        out = std::move(raw);
        return true;
    }
    out.clear();
    // Breaks go between lines and not after the last one; append clips the final piece. Ten
    // characters at line_len 4 come out as 4, 4 and 2 with two newlines, which is the count
    // Q_bincodec_encoded_len computes.
    for (size_t i = 0; i < raw.size(); i += line_len) {
        if (i != 0) {
            out += '\n';
        }
        out.append(raw, i, line_len);
    }
    return true;
}

// The text with the skipped blanks removed.
std::string strip(const char *text, size_t len) {
    std::string s;
    s.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        if (!skip(static_cast<unsigned char>(text[i]))) {
            s += text[i];
        }
    }
    return s;
}

// Empty text passes, so it decodes to zero bytes under the automatic codec too.
bool is_hex_text(const std::string &s) {
    if (s.size() % 2 != 0) {
        return false;
    }
    for (char c : s) {
        if (corlane::hex_value(static_cast<unsigned char>(c)) < 0) {
            return false;
        }
    }
    return true;
}

bool decode_hex(const std::string &s, std::vector<uint8_t> &out) {
    if (!is_hex_text(s)) {
        return false;
    }
    out.resize(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>((corlane::hex_value(static_cast<unsigned char>(s[2 * i])) << 4) |
                                      corlane::hex_value(static_cast<unsigned char>(s[2 * i + 1])));
    }
    return true;
}

bool decode_b64(const std::string &s, std::vector<uint8_t> &out) {
    size_t n = s.size();
    size_t pad = 0;
    // At most two '=' are taken off; a third stays in the text and fails the alphabet lookup
    // below. "TQ==" and "TQ" are both accepted, but "TQ=" is not, as 2 + 1 is no multiple of 4.
    while (n > 0 && s[n - 1] == '=' && pad < 2) {
        --n;
        ++pad;
    }
    // With padding the text is whole groups; without, a last group of one
    // character encodes no byte and is malformed.
    if ((pad != 0 && (n + pad) % 4 != 0) || n % 4 == 1) {
        return false;
    }
    out.clear();
    // Two or three characters after the last whole group add one or two bytes, so this capacity
    // covers the whole result and push_back does not reallocate, which would leave decoded bytes
    // behind in freed memory.
    out.reserve(n / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        int v = b64_value(static_cast<unsigned char>(s[i]));
        if (v < 0) {
            return false;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // At most one byte is ready per character. For "TQ" the second character brings bits to 12
        // and acc to 1232; 1232 >> 4 emits 4D, and the 4 bits left over are dropped at the end.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            // Keeps only the bits not yet emitted, so acc stays small however long the text is.
            acc &= (1u << bits) - 1;
        }
    }
    return true;
}

bool decode(int codec, const char *text, size_t len, std::vector<uint8_t> &out) {
    if (text == nullptr && len != 0) {
        return false;
    }
    std::string s = strip(text ? text : "", len);
    corlane::WipeOnExit<std::string> wipe_s(s);
    switch (codec) {
    case Q_BINCODEC_BASE64:
        return decode_b64(s, out);
    case Q_BINCODEC_HEX:
        return decode_hex(s, out);
    case Q_BINCODEC_AUTO:
        // Hex wins when both readings are possible: "ABCD" gives AB CD, although as Base64 it
        // would be 00 10 83.
        return is_hex_text(s) ? decode_hex(s, out) : decode_b64(s, out);
    default:
        return false;
    }
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

} // namespace

namespace corlane {

// Splits at '&' and then at the first '=', so "a=b=c" gives a the value "b=c", and a name without
// '=' gets an empty value. Pairs read before an error are already in d, which the caller must deal
// with.
bool form_parse_into(std::string_view text, Q_hash_dict_t *d, std::string &err) {
    std::string key;
    std::string value;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // Doubled, leading or trailing '&' produce empty pairs, which are skipped.
        if (pair.empty()) {
            continue;
        }
        size_t eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (!url_unescape(k, true, key) || !url_unescape(v, true, value)) {
            err = "malformed %-escape";
            return false;
        }
        // The name is handed on as a C string, so a decoded NUL would cut it short and make
        // different names collide. Values carry their length and may contain NUL.
        if (key.find('\0') != std::string::npos) {
            err = "NUL byte in a name";
            return false;
        }
        Q_hash_dict_insert_len(d, key.c_str(), value.data(), value.size());
    }
    return true;
}

} // namespace corlane

extern "C" {

// The count leaves out the terminating NUL, so a buffer for Q_bincodec_encode needs one byte more.
// The automatic codec is for decoding only and yields 0 here.
Q_API size_t Q_bincodec_encoded_len(int codec, size_t len, size_t line_len) {
    if ((codec != Q_BINCODEC_BASE64 && codec != Q_BINCODEC_HEX) || len > SIZE_MAX / 4) {
        return 0;
    }
    size_t n = raw_len(codec, len);
    if (line_len != 0 && n != 0) {
        // Subtracting 1 avoids counting a break after a full last line: 8 characters at line_len 4
        // add 7 / 4 = 1 newline.
        n += (n - 1) / line_len;
    }
    return n;
}

Q_API bool Q_bincodec_encode(int codec, const void *data, size_t len, char *out, size_t outsize,
                             size_t line_len) {
    // Makes out an empty string in case the encoding fails or does not fit.
    if (out != nullptr && outsize != 0) {
        out[0] = '\0';
    }
    if (out == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        std::string s;
        if (!encode(codec, data, len, line_len, s) || s.size() + 1 > outsize) {
            return false;
        }
        std::memcpy(out, s.c_str(), s.size() + 1);
        return true;
    });
}

Q_API char *Q_bincodec_encode_alloc(int codec, const void *data, size_t len, size_t line_len) {
    return guarded<char *>(nullptr, [&]() -> char * {
        std::string s;
        return encode(codec, data, len, line_len, s) ? corlane::dup_str(s) : nullptr;
    });
}

Q_API bool Q_bincodec_decode(int codec, const char *text, size_t textlen, void *out, size_t outsize,
                             size_t *outlen) {
    return guarded(false, [&] {
        std::vector<uint8_t> v;
        // Declared after v, so it is destroyed first, while v still exists.
        corlane::WipeOnExit<std::vector<uint8_t>> wipe_v(v);
        // A null out is accepted when the text decodes to no bytes. The output and outlen are
        // written only on success.
        if (!decode(codec, text, textlen, v) || v.size() > outsize || (out == nullptr && !v.empty())) {
            return false;
        }
        if (!v.empty()) {
            std::memcpy(out, v.data(), v.size());
        }
        if (outlen != nullptr) {
            *outlen = v.size();
        }
        return true;
    });
}

Q_API void *Q_bincodec_decode_alloc(int codec, const char *text, size_t textlen, size_t *outlen) {
    return guarded<void *>(nullptr, [&]() -> void * {
        std::vector<uint8_t> v;
        corlane::WipeOnExit<std::vector<uint8_t>> wipe_v(v);
        if (!decode(codec, text, textlen, v)) {
            return nullptr;
        }
        char *out = corlane::dup_bytes(v.data(), v.size());
        if (out != nullptr && outlen != nullptr) {
            *outlen = v.size();
        }
        return out;
    });
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes, such as C3 A9 to
// "%C3%A9". A space becomes '+' or "%20" depending on plus_space.
Q_API char *Q_url_encode(const char *data, size_t len, bool plus_space) {
    if (data == nullptr && len != 0) {
        return nullptr;
    }
    return guarded<char *>(nullptr, [&] {
        std::string out;
        out.reserve(len);
        for (size_t i = 0; i < len; ++i) {
            auto c = static_cast<unsigned char>(data[i]);
            if (unreserved(c)) {
                out += static_cast<char>(c);
            } else if (c == ' ' && plus_space) {
                out += '+';
            } else {
                out += '%';
                out += corlane::kHexUpper[c >> 4];
                out += corlane::kHexUpper[c & 0x0F];
            }
        }
        return corlane::dup_str(out);
    });
}

// outlen gives the full decoded length, which strlen would understate if the result contains a
// NUL.
Q_API char *Q_url_decode(const char *text, size_t len, bool plus_space, size_t *outlen) {
    if (text == nullptr && len != 0) {
        return nullptr;
    }
    return guarded<char *>(nullptr, [&]() -> char * {
        std::string out;
        if (!corlane::url_unescape(std::string_view(text ? text : "", len), plus_space, out)) {
            return nullptr;
        }
        char *r = corlane::dup_str(out);
        if (r != nullptr && outlen != nullptr) {
            *outlen = out.size();
        }
        return r;
    });
}

Q_API Q_hash_dict_t *Q_url_parse_form(const char *text, size_t len, unsigned dict_flags) {
    if (text == nullptr && len != 0) {
        return nullptr;
    }
    // Created outside the guarded block so that a failure there can still destroy it, along with
    // any pairs already inserted.
    Q_hash_dict_t *d = Q_hash_dict_create(16, 75, dict_flags);
    if (d == nullptr) {
        return nullptr;
    }
    bool ok = guarded(false, [&] {
        std::string err;
        return corlane::form_parse_into(std::string_view(text ? text : "", len), d, err);
    });
    if (!ok) {
        Q_hash_dict_destroy(d);
        return nullptr;
    }
    return d;
}

// XOR of the bytes, so their order does not matter: 01 02 03 gives 0. Null or empty data also
// gives 0.
Q_API uint8_t Q_mem_calc_lrc(const void *data, size_t len) {
    const auto *d = static_cast<const uint8_t *>(data);
    uint8_t lrc = 0;
    for (size_t i = 0; d != nullptr && i < len; ++i) {
        lrc ^= d[i];
    }
    return lrc;
}

// Bitwise CRC, high bit first, with polynomial 0x07 and start value 0. The single byte 01 shifts
// up to 80 in seven steps, and the eighth carries out and leaves 07.
Q_API uint8_t Q_mem_calc_crc8_ccitt(const void *data, size_t len) {
    const auto *d = static_cast<const uint8_t *>(data);
    uint8_t crc = 0;
    for (size_t i = 0; d != nullptr && i < len; ++i) {
        crc ^= d[i];
        for (int b = 0; b < 8; ++b) {
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

// Same scheme on 16 bits with polynomial 0x1021. Starting from 0xFFFF makes leading zero bytes
// affect the result; null or empty data returns 0xFFFF.
Q_API uint16_t Q_mem_calc_crc16_ccitt(const void *data, size_t len) {
    const auto *d = static_cast<const uint8_t *>(data);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; d != nullptr && i < len; ++i) {
        // Each byte enters at the top of the register, where the high-bit test looks first.
        crc ^= static_cast<uint16_t>(d[i] << 8);
        for (int b = 0; b < 8; ++b) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// Feeds data in pieces: start with 0 and pass each result to the next call. Since zlib does the
// initial and final inversion itself, the result after "a" and then "b" equals that of "ab". Null
// data returns crc unchanged.
Q_API uint32_t Q_mem_calc_crc32_update(uint32_t crc, const void *data, size_t len) {
    const auto *d = static_cast<const Bytef *>(data);
    if (d == nullptr) {
        return crc;
    }
    uLong c = crc;
    // zlib takes lengths as uInt; feed large inputs in slices.
    while (len > 0) {
        uInt n = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
        c = crc32(c, d, n);
        d += n;
        len -= n;
    }
    return static_cast<uint32_t>(c);
}

Q_API uint32_t Q_mem_calc_crc32(const void *data, size_t len) {
    return Q_mem_calc_crc32_update(0, data, len);
}

} // extern "C"

// ---- bit reader ----

struct Q_bitreader {
    std::vector<uint8_t> data;
    size_t bit = 0; // next bit to read, counted from the first byte's MSB

    // Cannot wrap, because bit does not pass the end of the data: reads and skips check this count
    // before moving.
    size_t remaining() const { return data.size() * 8 - bit; }
};

extern "C" {

// Copies the input, so the caller may free it straight away. The length limit keeps the bit count,
// size times 8, from overflowing.
Q_API Q_bitreader_t *Q_bitreader_create(const void *data, size_t len) {
    if ((data == nullptr && len != 0) || len > SIZE_MAX / 8) {
        return nullptr;
    }
    return guarded<Q_bitreader_t *>(nullptr, [&] {
        auto *br = new Q_bitreader;
        const auto *d = static_cast<const uint8_t *>(data);
        br->data.assign(d, d + len);
        return br;
    });
}

Q_API void Q_bitreader_destroy(Q_bitreader_t *br) {
    delete br;
}

// Reads high bit first and across byte borders: from B5 (10110101), 3 bits give 5 and the next 5
// give 21. Too few bits left means false with the position unmoved. Zero bits succeed with 0, and
// a null out still consumes the bits.
Q_API bool Q_bitreader_read(Q_bitreader_t *br, unsigned nbits, uint64_t *out) {
    if (br == nullptr || nbits > 64 || br->remaining() < nbits) {
        return false;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < nbits; ++i, ++br->bit) {
        unsigned b = (br->data[br->bit / 8] >> (7 - br->bit % 8)) & 1u;
        v = (v << 1) | b;
    }
    if (out != nullptr) {
        *out = v;
    }
    return true;
}

Q_API bool Q_bitreader_read_signed(Q_bitreader_t *br, unsigned nbits, int64_t *out) {
    uint64_t v = 0;
    if (nbits == 0 || !Q_bitreader_read(br, nbits, &v)) {
        return false;
    }
    // The top bit read is the sign: 3 bits 101 are 5, 5 >> 2 is 1, and setting every bit from 3
    // upwards makes it -3. A full 64 bits needs no extension, and shifting by 64 would be
    // undefined.
    if (nbits < 64 && (v >> (nbits - 1)) != 0) {
        v |= ~uint64_t{0} << nbits; // sign-extend
    }
    if (out != nullptr) {
        *out = static_cast<int64_t>(v);
    }
    return true;
}

Q_API bool Q_bitreader_skip(Q_bitreader_t *br, size_t nbits) {
    // Comparing with the remaining count avoids bit + nbits, which could wrap for a huge nbits.
    if (br == nullptr || br->remaining() < nbits) {
        return false;
    }
    br->bit += nbits;
    return true;
}

Q_API size_t Q_bitreader_remaining(const Q_bitreader_t *br) {
    return br ? br->remaining() : 0;
}

} // extern "C"
