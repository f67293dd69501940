// Small helpers shared by the image and archive code: error texts into a
// caller's buffer, handing vectors out as malloc'd memory, a guard that puts
// a buffer back to its length when a write fails half way, and big- and
// little-endian byte access.
#ifndef KESTRIX_IMAGE_UTIL_H
#define KESTRIX_IMAGE_UTIL_H

#include <corlane/buf.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestrix {

inline void set_err(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
inline void set_err(char *err, size_t errlen, const char *fmt, ...) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

// A copy in memory the caller frees with Q_free (plain free).  An empty
// vector still gives a valid one-byte allocation so NULL keeps meaning
// failure.
inline uint8_t *hand_out(const uint8_t *data, size_t len, size_t *outlen) {
    auto *p = static_cast<uint8_t *>(std::malloc(len == 0 ? 1 : len));
    if (p == nullptr) {
        return nullptr;
    }
    if (len != 0) {
        std::memcpy(p, data, len);
    }
    if (outlen != nullptr) {
        *outlen = len;
    }
    return p;
}
inline uint8_t *hand_out(const std::vector<uint8_t> &v, size_t *outlen) {
    return hand_out(v.data(), v.size(), outlen);
}

// Truncates the buffer back to where it stood unless commit() was called.
class BufGuard {
  public:
    explicit BufGuard(Q_buf_t *b) : b_(b), len_(Q_buf_len(b)) {}
    ~BufGuard() {
        if (!ok_) {
            Q_buf_truncate(b_, len_);
        }
    }
    BufGuard(const BufGuard &) = delete;
    BufGuard &operator=(const BufGuard &) = delete;
    void commit() { ok_ = true; }

  private:
    Q_buf_t *b_;
    size_t len_;
    bool ok_ = false;
};

inline uint16_t get16(const uint8_t *p, bool big) {
    return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
inline uint32_t get32(const uint8_t *p, bool big) {
    return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
               : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}
inline void put16le(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void put32le(std::vector<uint8_t> &v, uint32_t x) {
    put16le(v, static_cast<uint16_t>(x));
    put16le(v, static_cast<uint16_t>(x >> 16));
}
inline void put32be(std::vector<uint8_t> &v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) {
        v.push_back(static_cast<uint8_t>(x >> s));
    }
}

// Bit i (most significant first) of a packed bit array.
inline bool bit_at(const uint8_t *bits, size_t i) {
    return (bits[i >> 3] >> (7 - (i & 7))) & 1;
}

// Sets count bits starting at bit start.
inline void set_bits(uint8_t *bits, size_t start, size_t count) {
    while (count > 0 && (start & 7) != 0) {
        bits[start >> 3] |= static_cast<uint8_t>(0x80u >> (start & 7));
        ++start;
        --count;
    }
    if (count >= 8) {
        std::memset(bits + (start >> 3), 0xff, count >> 3);
        start += count & ~size_t{7};
        count &= 7;
    }
    while (count > 0) {
        bits[start >> 3] |= static_cast<uint8_t>(0x80u >> (start & 7));
        ++start;
        --count;
    }
}

// Copies nbits bits from src (starting at bit src_off) to the start of dst
// (byte aligned), zeroing the padding bits of the last byte.
void copy_bits_out(const uint8_t *src, size_t src_off, size_t nbits, uint8_t *dst);
// Copies nbits bits from the start of src (byte aligned) to dst at bit dst_off;
// dst's bits there must be zero.
void copy_bits_in(const uint8_t *src, size_t nbits, uint8_t *dst, size_t dst_off);

// Deflate cannot expand data more than about 1032 times; a header that
// promises more than that from the bytes at hand is lying, and is refused
// before anything of that size is allocated.
inline bool inflate_plausible(uint64_t compressed, uint64_t expanded) {
    return expanded <= compressed * 1032 + 1024;
}

// Inflates a zlib stream into exactly out.size() bytes.  0 ok, 1 a zlib
// error, 2 the stream gives more or fewer bytes.
int inflate_exact(const uint8_t *data, size_t len, std::vector<uint8_t> &out);

// Fax group 4 decoding of h rows of width w into dst, row r landing at bit
// dst_off + r * w (the packed raw form).  dst's bits there must be zero.
bool fax4_decode_into(const uint8_t *data, size_t len, uint32_t w, uint32_t h, uint8_t *dst, size_t dst_off);
// Encoding of rows read with a separate stride.
bool fax4_encode(const uint8_t *bits, size_t stride_bits, uint32_t w, uint32_t h, std::vector<uint8_t> &out);

} // namespace kestrix

#endif
