// Thin wrappers over zlib for the PNG and TIFF code.  Inflating always has a
// ceiling: the expected size where the format states one, else a caller's
// maximum, so a small hostile stream cannot expand without bound.
#include "image_util.h"

#include <kestrix/kestrix.h>

#include <zlib.h>

#include <limits>

namespace kestrix {

namespace {

int clamp_level(int level) {
    if (level < 0) {
        return Z_DEFAULT_COMPRESSION;
    }
    return level > 9 ? 9 : level;
}

bool deflate_to(const void *data, size_t len, int level, std::vector<uint8_t> &out) {
    if (data == nullptr && len != 0) {
        return false;
    }
    // uLong is 32 bits wide on some platforms, where the casts below would cut a longer length
    // short.
    if (len > std::numeric_limits<uLong>::max()) {
        return false;
    }
    // compressBound gives the worst-case size, so compress2 cannot run out of room. The call then
    // overwrites bound with the length really written, and the second resize trims to it.
    uLongf bound = compressBound(static_cast<uLong>(len));
    out.resize(bound);
    static const uint8_t empty = 0;
    int rc = compress2(out.data(), &bound, len == 0 ? &empty : static_cast<const Bytef *>(data),
                       static_cast<uLong>(len), clamp_level(level));
    if (rc != Z_OK) {
        return false;
    }
    out.resize(bound);
    return true;
}

} // namespace

// Fills out, whose size on entry is the expected length. Returns 0 when the stream ends at exactly
// that length, 2 when it yields more or stops short of it, and 1 for corrupt data, a failed init,
// or input that runs out with out full but no stream end.
int inflate_exact(const uint8_t *data, size_t len, std::vector<uint8_t> &out) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        return 1;
    }
    zs.next_in = const_cast<Bytef *>(data);
    zs.avail_in = 0;
    size_t in_left = len;
    size_t out_pos = 0;
    uint8_t spare = 0;
    int rc = Z_OK;
    bool overflow = false;
    while (rc == Z_OK) {
        if (zs.avail_in == 0 && in_left > 0) {
            uInt chunk = in_left > (1u << 30) ? (1u << 30) : static_cast<uInt>(in_left);
            // avail_in is only a uInt, so long input is fed in pieces of at most 1 GiB. next_in
            // needs no reset, because inflate advances it and the pieces are contiguous.
            zs.avail_in = chunk;
            in_left -= chunk;
        }
        if (out_pos < out.size()) {
            size_t room = out.size() - out_pos;
            uInt chunk = room > (1u << 30) ? (1u << 30) : static_cast<uInt>(room);
            zs.next_out = out.data() + out_pos;
            zs.avail_out = chunk;
            rc = inflate(&zs, Z_NO_FLUSH);
            out_pos += chunk - zs.avail_out;
        } else {
            // Everything expected has arrived: one more byte means the
            // stream is longer than it should be.
            zs.next_out = &spare;
            // This pass is also needed for a stream of the right length, since inflate may still
            // have to read the end marker and checksum after the last output byte.
            zs.avail_out = 1;
            rc = inflate(&zs, Z_NO_FLUSH);
            if (zs.avail_out == 0) {
                overflow = true;
                break;
            }
        }
        // Must come before the reset below: with no input left, turning Z_BUF_ERROR back into Z_OK
        // would loop forever.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) {
            break; // input ran out before the stream ended
        }
        if (rc == Z_BUF_ERROR) {
            rc = Z_OK;
        }
    }
    inflateEnd(&zs);
    if (overflow) {
        return 2;
    }
    if (rc == Z_STREAM_END) {
        return out_pos == out.size() ? 0 : 2;
    }
    if (rc == Z_BUF_ERROR) {
        return out_pos == out.size() ? 1 : 2;
    }
    return 1;
}

} // namespace kestrix

using namespace kestrix;

uint8_t *Q_zlib_compress(const void *data, size_t len, int level, size_t *outlen) {
    std::vector<uint8_t> out;
    if (outlen == nullptr || !deflate_to(data, len, level, out)) {
        return nullptr;
    }
    return hand_out(out, outlen);
}

bool Q_zlib_compress_buf(Q_buf_t *b, const void *data, size_t len, int level) {
    std::vector<uint8_t> out;
    if (b == nullptr || !deflate_to(data, len, level, out)) {
        return false;
    }
    return Q_buf_add(b, out.data(), out.size());
}

uint8_t *Q_zlib_uncompress(const void *data, size_t len, size_t expected) {
    if (data == nullptr || len == 0 || !inflate_plausible(len, expected)) {
        return nullptr;
    }
    std::vector<uint8_t> out;
    try {
        // An oversized request can throw length_error as well as bad_alloc, and either one ends as
        // NULL.
        out.resize(expected);
    } catch (...) {
        return nullptr;
    }
    if (inflate_exact(static_cast<const uint8_t *>(data), len, out) != 0) {
        return nullptr;
    }
    return hand_out(out, nullptr);
}

// Each retry inflates from the start into a larger buffer, and b is touched only on success. With
// guess 0 and max 2000 the sizes tried are 512, 1024 and 2000. With max 0 there is a single try at
// the first size.
bool Q_zlib_uncompress_buf(Q_buf_t *b, const void *data, size_t len, size_t guess, size_t max) {
    if (b == nullptr || data == nullptr || len == 0 || len > std::numeric_limits<uLong>::max()) {
        return false;
    }
    size_t size = guess == 0 ? 512 : guess;
    if (max != 0 && size > max) {
        size = max;
    }
    std::vector<uint8_t> out;
    for (;;) {
        try {
            out.resize(size);
        } catch (...) {
            return false;
        }
        uLongf got = static_cast<uLongf>(size);
        int rc = uncompress(out.data(), &got, static_cast<const Bytef *>(data), static_cast<uLong>(len));
        if (rc == Z_OK) {
            return Q_buf_add(b, out.data(), got);
        }
        if (rc != Z_BUF_ERROR || size >= max) {
            return false;
        }
        // Comparing with max / 2 first keeps size * 2 from overflowing or passing max.
        size = size > max / 2 ? max : size * 2;
    }
}
