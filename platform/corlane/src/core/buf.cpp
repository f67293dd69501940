// Byte buffers.
#include <corlane/buf.h>

#include "bytes.h"
#include "text_internal.h"
#include "util.h"

#include <new>
#include <string>

using corlane::guarded;

// Gives C callers a growable byte buffer by wrapping one corlane::Bytes, which does the storing,
// growing and wiping. Calls that add or patch check their arguments, then return false on failure.
// Binary integers go through uint_args_ok and put_uint, while formatted and justified text is
// built in a temporary string before it is appended. A null buffer is tolerated: adding to it
// fails and reading it shows no bytes. Pointers from Q_buf_data and Q_buf_str last only until the
// buffer grows, is detached or is destroyed.
struct Q_buf {
    corlane::Bytes bytes;
};

namespace {

// Widths of 8 and up return before the shift, because shifting a 64-bit value by 64 is undefined.
// With width 1, 255 >> 8 is 0 and fits, while 256 >> 8 is 1 and does not.
bool uint_fits(uint64_t value, unsigned width) {
    return width >= 8 || (value >> (8 * width)) == 0;
}

// Peels bytes off the low end of value; order 0 stores the most significant byte first, order 1
// the least. 0x1234 in two bytes becomes 12 34 with order 0 and 34 12 with order 1.
void put_uint(uint8_t *out, uint64_t value, unsigned width, int order) {
    for (unsigned i = 0; i < width; ++i) {
        auto byte = static_cast<uint8_t>(value >> (8 * i));
        out[order == 0 ? width - 1 - i : i] = byte;
    }
}

bool uint_args_ok(uint64_t value, unsigned width, int order) {
    return width >= 1 && width <= 8 && (order == 0 || order == 1) && uint_fits(value, width);
}

} // namespace

extern "C" {

Q_API Q_buf_t *Q_buf_create(size_t size_hint) {
    auto *b = new (std::nothrow) Q_buf;
    // The size is only a hint, so a failed reserve still yields a usable empty buffer.
    if (b != nullptr && size_hint != 0) {
        b->bytes.reserve(size_hint);
    }
    return b;
}

Q_API void Q_buf_destroy(Q_buf_t *b) {
    delete b;
}

Q_API const uint8_t *Q_buf_data(const Q_buf_t *b) {
    return b ? b->bytes.data() : reinterpret_cast<const uint8_t *>("");
}

Q_API const char *Q_buf_str(const Q_buf_t *b) {
    return reinterpret_cast<const char *>(Q_buf_data(b));
}

Q_API size_t Q_buf_len(const Q_buf_t *b) {
    return b ? b->bytes.size() : 0;
}

Q_API bool Q_buf_add(Q_buf_t *b, const void *data, size_t len) {
    if (b == nullptr || (data == nullptr && len != 0)) {
        return false;
    }
    return b->bytes.append(data, len);
}

Q_API bool Q_buf_add_byte(Q_buf_t *b, uint8_t byte) {
    return Q_buf_add(b, &byte, 1);
}

Q_API bool Q_buf_add_fill(Q_buf_t *b, uint8_t byte, size_t count) {
    return b != nullptr && b->bytes.append_fill(byte, count);
}

Q_API bool Q_buf_add_str(Q_buf_t *b, const char *text) {
    return text != nullptr && Q_buf_add(b, text, std::strlen(text));
}

Q_API bool Q_buf_add_vfmt(Q_buf_t *b, const char *fmt, va_list ap) {
    if (b == nullptr || fmt == nullptr) {
        return false;
    }
    // Formatting into s first leaves the buffer unchanged when the format fails.
    return guarded(false, [&] {
        std::string s;
        return corlane::vformat(s, fmt, ap) && b->bytes.append(s.data(), s.size());
    });
}

Q_API bool Q_buf_add_fmt(Q_buf_t *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool ok = Q_buf_add_vfmt(b, fmt, ap);
    va_end(ap);
    return ok;
}

// src may be b itself, since append finds a source inside its own storage again after growing.
Q_API bool Q_buf_add_buf(Q_buf_t *b, const Q_buf_t *src) {
    return src != nullptr && Q_buf_add(b, src->bytes.data(), src->bytes.size());
}

Q_API bool Q_buf_add_uintbin(Q_buf_t *b, uint64_t value, unsigned width, int order) {
    if (b == nullptr || !uint_args_ok(value, width, order)) {
        return false;
    }
    uint8_t out[8];
    put_uint(out, value, width, order);
    return b->bytes.append(out, width);
}

Q_API bool Q_buf_put_uintbin(Q_buf_t *b, size_t offset, uint64_t value, unsigned width, int order) {
    // Checking offset first keeps the subtraction from wrapping. The patch must lie wholly inside
    // the existing bytes; it does not extend the buffer.
    if (b == nullptr || !uint_args_ok(value, width, order) || offset > b->bytes.size() ||
        b->bytes.size() - offset < width) {
        return false;
    }
    put_uint(b->bytes.data() + offset, value, width, order);
    return true;
}

Q_API bool Q_buf_add_uintbcd(Q_buf_t *b, uint64_t value, unsigned width) {
    if (b == nullptr || width == 0 || width > 64) {
        return false;
    }
    uint8_t out[64];
    // Fills from the last byte backwards, two decimal digits to a byte: 1234 in width 3 gives 00
    // 12 34.
    for (unsigned i = width; i-- > 0;) {
        unsigned lo = static_cast<unsigned>(value % 10);
        value /= 10;
        unsigned hi = static_cast<unsigned>(value % 10);
        value /= 10;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    // Digits left over mean the width was too small, as with 12345 in two bytes, where 1 remains.
    // Nothing has been appended yet.
    if (value != 0) {
        return false;
    }
    return b->bytes.append(out, width);
}

Q_API bool Q_buf_add_hex(Q_buf_t *b, const char *hex) {
    if (b == nullptr || hex == nullptr) {
        return false;
    }
    size_t n = std::strlen(hex);
    if (n % 2 != 0) {
        return false;
    }
    // Checking every digit before appending makes the call all or nothing.
    for (size_t i = 0; i < n; ++i) {
        if (corlane::hex_value(static_cast<unsigned char>(hex[i])) < 0) {
            return false;
        }
    }
    // With the room reserved up front, the appends below cannot fail, so their results need no
    // check.
    if (!b->bytes.reserve(b->bytes.size() + n / 2)) {
        return false;
    }
    for (size_t i = 0; i < n; i += 2) {
        auto byte = static_cast<uint8_t>((corlane::hex_value(static_cast<unsigned char>(hex[i])) << 4) |
                                         corlane::hex_value(static_cast<unsigned char>(hex[i + 1])));
        b->bytes.append(&byte, 1);
    }
    return true;
}

Q_API bool Q_buf_add_as_hex(Q_buf_t *b, const void *data, size_t len) {
    if (b == nullptr || (data == nullptr && len != 0) || len > SIZE_MAX / 4) {
        return false;
    }
    if (!b->bytes.reserve(b->bytes.size() + 2 * len)) {
        return false;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; ++i) {
        char two[2] = {corlane::kHexUpper[p[i] >> 4], corlane::kHexUpper[p[i] & 0x0F]};
        b->bytes.append(two, 2);
    }
    return true;
}

Q_API bool Q_buf_add_str_just(Q_buf_t *b, const char *text, int mode, size_t width, char fill) {
    if (b == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        std::string s;
        return corlane::justify(text ? text : "", mode, width, fill, s) &&
               b->bytes.append(s.data(), s.size());
    });
}

Q_API void Q_buf_truncate(Q_buf_t *b, size_t len) {
    if (b != nullptr) {
        b->bytes.truncate(len);
    }
}

Q_API void Q_buf_drop(Q_buf_t *b, size_t n) {
    if (b != nullptr) {
        b->bytes.drop_front(n);
    }
}

Q_API void Q_buf_clear(Q_buf_t *b) {
    if (b != nullptr) {
        b->bytes.clear();
    }
}

// The caller owns the returned storage and frees it with Q_free; b stays valid but empty and still
// needs Q_buf_destroy. An empty buffer gives an allocated empty string, so null means a null b or
// failed allocation.
Q_API char *Q_buf_detach(Q_buf_t *b, size_t *len) {
    if (b == nullptr) {
        return nullptr;
    }
    return b->bytes.detach(len);
}

Q_API char *Q_buf_strdup(const Q_buf_t *b) {
    if (b == nullptr) {
        return nullptr;
    }
    return corlane::dup_bytes(b->bytes.data(), b->bytes.size());
}

} // extern "C"
