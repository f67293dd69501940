// PNG files of every grey and colour mode but palettes, depths 1 to 16,
// without interlacing.  The object keeps the filtered image data as it was
// read (so a rewrite need not refilter) and the text entries in order.
#include "image_util.h"

#include <kestrix/kestrix.h>

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/parser.h>
#include <corlane/time.h>

#include <cstdlib>
#include <new>
#include <string>
#include <utility>

using namespace kestrix;

// Reads, holds and writes PNG images. Pixels arrive either through read_png, which parses a file,
// or through Q_png_set_image, which filters raw rows, and both paths end in the same filtered
// buffer with its size and mode beside it. Q_png_get_image undoes the filters to give packed
// pixels, while the write functions deflate that buffer as it stands. Both ways in build their
// result aside and replace the object's fields last, so refused input leaves the former image in
// place. An image must have been read or set before one can be fetched or written; texts can be
// set at any time, but a successful read replaces them too.
struct Q_png {
    int color_type = 0;
    int bit_depth = 1;
    uint32_t width = 0;
    uint32_t height = 0;
    // Gates Q_png_get_image and Q_png_write_buf; the mode and size fields mean nothing for output
    // until this is true.
    bool has_image = false;
    std::vector<uint8_t> filtered; // rows, each its filter byte then its bytes
    // Keywords are unique here: both the chunk reader and Q_png_set_text overwrite an existing
    // entry in its place instead of adding a second one.
    std::vector<std::pair<std::string, std::string>> texts;
};

namespace {

const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Serves both as the limit for a chunk's data length and as the limit for width and height.
constexpr uint32_t kMaxChunk = 2147483647u;
// Longest text we inflate out of a zTXt or iTXt chunk.
constexpr size_t kMaxText = 1u << 20;
// Texts of this many bytes or more are deflated when written: 1023 bytes go out plain, 1024
// compressed.
constexpr size_t kTextCompressAt = 1024;

// Depths below 8 are accepted for grey (0) only. Palette (3) falls to the default, so
// Q_png_set_image refuses it here, while read_png reports it earlier with its own message.
bool depth_ok(int ct, int depth) {
    switch (ct) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

// Bytes of one row without its filter byte, or 0 on overflow.
uint64_t row_bytes(uint32_t w, int ct, int depth) {
    // The first factor is widened so the product is formed in 64 bits. Rounding up gives whole
    // bytes: 10 grey pixels of depth 1 are 10 bits and take 2 bytes, 10 RGB pixels of depth 8 are
    // 240 bits and take 30.
    uint64_t bits = uint64_t{w} * Q_png_num_samples(ct) * static_cast<unsigned>(depth);
    return (bits + 7) / 8;
}

// Takes the number of continuation bytes from each lead byte, then checks that they follow. The
// lead bytes 0xc0 and 0xc1 and those above 0xf4 are refused, as is a stray continuation byte.
bool valid_utf8(const char *s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    while (*p != 0) {
        unsigned c = *p;
        int n;
        if (c < 0x80) {
            n = 0;
        } else if ((c & 0xe0) == 0xc0 && c >= 0xc2) {
            n = 1;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
        } else if ((c & 0xf8) == 0xf0 && c <= 0xf4) {
            n = 3;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < n; ++i, ++p) {
            // The terminating NUL fails this test as well, so a sequence cut off by the end of the
            // string returns false before the pointer can step past it.
            if ((*p & 0xc0) != 0x80) {
                return false;
            }
        }
    }
    return true;
}

// The loop variable is unsigned char because plain char may be signed, and then no byte would ever
// compare as 0x80 or more.
bool all_ascii(const std::string &s) {
    for (unsigned char c : s) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

// Appends length, type, data and checksum. The length is cut to 32 bits, so callers must keep the
// data within the chunk limit.
void add_chunk(std::vector<uint8_t> &f, const char *type, const std::vector<uint8_t> &data) {
    put32be(f, static_cast<uint32_t>(data.size()));
    // The checksum covers type and data but not the length, so the start is noted after the length
    // is in. An offset is kept because the inserts may reallocate and leave a pointer dangling.
    size_t at = f.size();
    f.insert(f.end(), type, type + 4);
    f.insert(f.end(), data.begin(), data.end());
    put32be(f, Q_mem_calc_crc32(f.data() + at, f.size() - at));
}

// Picks whichever of left (a), above (b) and above left (c) lies nearest to a + b - c. Ties go to
// a, then b, and this order must hold or files decode wrongly. With a = 50, b = 60, c = 50 the
// estimate is 60, the distances are 10, 0 and 10, and the result is 60.
uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a);
    int pb = std::abs(p - b);
    int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return static_cast<uint8_t>(a);
    }
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Filters one row with type ft into out (filter byte included).
void filter_row(int ft, const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp, uint8_t *out) {
    // out needs room for n + 1 bytes. Unfiltered neighbours are used for prediction, so row and
    // prev must both hold raw bytes; a null prev counts as a row of zeros.
    out[0] = static_cast<uint8_t>(ft);
    for (size_t i = 0; i < n; ++i) {
        // The left neighbour is the matching byte one pixel back, not simply the byte before; in
        // the first pixel it counts as 0.
        int a = i >= bpp ? row[i - bpp] : 0;
        int b = prev != nullptr ? prev[i] : 0;
        int c = prev != nullptr && i >= bpp ? prev[i - bpp] : 0;
        int pred = 0;
        switch (ft) {
        case 1:
            pred = a;
            break;
        case 2:
            pred = b;
            break;
        case 3:
            // The sum is taken as int, so it does not wrap at 256: 200 and 100 give 150.
            pred = (a + b) / 2;
            break;
        case 4:
            pred = paeth(a, b, c);
            break;
        default:
            break;
        }
        // The difference wraps modulo 256 and the reader's addition wraps back: 5 - 10 is stored
        // as 251, and 251 + 10 = 261 becomes 5 again.
        out[i + 1] = static_cast<uint8_t>(row[i] - pred);
    }
}

// Splits a text chunk into keyword and text and stores them in the object. A false result makes
// read_png skip just this chunk; the rest of the file is still read.
bool parse_text_chunk(Q_png_t *png, const char *type, const uint8_t *d, size_t n) {
    const auto *kend = static_cast<const uint8_t *>(std::memchr(d, 0, n));
    // The keyword must end in a NUL inside the chunk and be 1 to 79 bytes long, the same limits
    // Q_png_set_text applies.
    if (kend == nullptr || kend == d || kend - d > 79) {
        return false;
    }
    std::string key(reinterpret_cast<const char *>(d), static_cast<size_t>(kend - d));
    const uint8_t *p = kend + 1;
    const uint8_t *end = d + n;
    std::string text;
    // Unpacks a zlib stream into text with kMaxText as the limit, so a small chunk cannot grow
    // without bound. The buffer is destroyed on failure as well as on success.
    auto inflate_text = [&](const uint8_t *z, size_t zn) {
        Q_buf_t *b = Q_buf_create(0);
        bool ok = b != nullptr && Q_zlib_uncompress_buf(b, z, zn, 0, kMaxText);
        if (ok) {
            text.assign(Q_buf_str(b), Q_buf_len(b));
        }
        Q_buf_destroy(b);
        return ok;
    };
    if (std::memcmp(type, "tEXt", 4) == 0) {
        text.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(end - p));
    } else if (std::memcmp(type, "zTXt", 4) == 0) {
        // After the keyword comes a compression method byte, which must be 0, and then the zlib
        // stream. The p >= end test comes first because the keyword's NUL may be the chunk's last
        // byte.
        if (p >= end || *p != 0 || !inflate_text(p + 1, static_cast<size_t>(end - p - 1))) {
            return false;
        }
    } else { // iTXt
        // The compression flag and method bytes must both be present before they are read.
        if (end - p < 2) {
            return false;
        }
        uint8_t flag = p[0];
        uint8_t method = p[1];
        p += 2;
        // Both strings are skipped, not kept, but each must have its NUL within the chunk, since
        // the text starts right after the second one.
        for (int i = 0; i < 2; ++i) { // language tag, translated keyword
            const auto *z = static_cast<const uint8_t *>(std::memchr(p, 0, static_cast<size_t>(end - p)));
            if (z == nullptr) {
                return false;
            }
            p = z + 1;
        }
        if (flag == 1) {
            if (method != 0 || !inflate_text(p, static_cast<size_t>(end - p))) {
                return false;
            }
        } else {
            text.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(end - p));
        }
    }
    // A NUL inside a text would cut it short for every C caller.
    text.resize(strnlen(text.c_str(), text.size()));
    // A repeated keyword takes the later text but keeps the position of the first entry.
    for (auto &kv : png->texts) {
        if (kv.first == key) {
            kv.second = std::move(text);
            return true;
        }
    }
    png->texts.emplace_back(std::move(key), std::move(text));
    return true;
}

// Walks the chunks from the signature to IEND, then inflates the collected image data. On success
// used is set to the offset just past IEND, so bytes after the image are left for the caller.
bool read_png(Q_png_t *png, const uint8_t *d, size_t n, size_t *used, char *err, size_t errlen) {
    if (n < 8 || std::memcmp(d, kSig, 8) != 0) {
        set_err(err, errlen, "error reading PNG header (may not be a PNG file)");
        return false;
    }
    // Everything is gathered in a separate object and moved into png only at the very end, so an
    // error at any point leaves png as it was.
    Q_png_t fresh;
    std::vector<uint8_t> idat;
    size_t pos = 8;
    bool first = true;
    bool have_idat = false;
    for (;;) {
        // pos never exceeds n, because it only moves on after the whole chunk was found to fit;
        // the unsigned subtraction therefore cannot wrap.
        if (n - pos < 4) {
            set_err(err, errlen, "error reading chunk length, file ended prematurely");
            return false;
        }
        uint32_t clen = get32(d + pos, true);
        if (clen > kMaxChunk) {
            set_err(err, errlen, "chunk length exceeds max (%llu)",
                    static_cast<unsigned long long>(kMaxChunk));
            return false;
        }
        // The 8 stands for the type and checksum around the data. The sum is made in 64 bits so a
        // large clen cannot wrap it into a small number.
        if (n - pos - 4 < uint64_t{clen} + 8) {
            set_err(err, errlen, "error reading chunk contents, file ended prematurely");
            return false;
        }
        const uint8_t *type = d + pos + 4;
        const uint8_t *cd = type + 4;
        uint32_t crc = get32(cd + clen, true);
        // Checked before any of the contents are used; clen + 4 takes in the type bytes, matching
        // what add_chunk covers.
        if (Q_mem_calc_crc32(type, clen + 4) != crc) {
            set_err(err, errlen, "chunk checksum (CRC32) failure");
            return false;
        }
        // Length, type and checksum make 12 bytes besides the data. type and cd still point into
        // the chunk just passed, so the code below goes on using them.
        pos += 12 + size_t{clen};
        // Size and mode are needed to judge the image data, so IHDR must come first. The continue
        // below keeps it from reaching the tests for the other chunk types.
        if (first) {
            if (std::memcmp(type, "IHDR", 4) != 0) {
                set_err(err, errlen, "PNG file invalid, doesn't start with IHDR chunk");
                return false;
            }
            if (clen != 13) {
                set_err(err, errlen, "IHDR wrong size (%u), expected 13", clen);
                return false;
            }
            fresh.width = get32(cd, true);
            fresh.height = get32(cd + 4, true);
            fresh.bit_depth = cd[8];
            fresh.color_type = cd[9];
            if (cd[9] == 3) {
                set_err(err, errlen, "unsupported PNG color mode: PALETTE");
                return false;
            }
            if (cd[9] != 0 && cd[9] != 2 && cd[9] != 4 && cd[9] != 6) {
                set_err(err, errlen, "unknown PNG color mode: %u", cd[9]);
                return false;
            }
            if (cd[10] != 0) {
                set_err(err, errlen, "unknown compression mode: %u", cd[10]);
                return false;
            }
            if (cd[11] != 0) {
                set_err(err, errlen, "unknown filter mode: %u", cd[11]);
                return false;
            }
            if (cd[12] != 0) {
                set_err(err, errlen, "interlaced PNG's are not supported: %u", cd[12]);
                return false;
            }
            if (!depth_ok(cd[9], cd[8])) {
                set_err(err, errlen, "unsupported bit depth %u for PNG color mode %u", cd[8], cd[9]);
                return false;
            }
            // Multiplied in 64 bits, as 65536 x 65536 would come out as 0 in 32 bits and pass the
            // pixel limit.
            uint64_t pixels = uint64_t{fresh.width} * fresh.height;
            if (fresh.width == 0 || fresh.height == 0 || fresh.width > kMaxChunk ||
                fresh.height > kMaxChunk || pixels > Q_BILEVEL_MAX_PIXELS) {
                set_err(err, errlen, "PNG image size %ux%u is out of range (at most %llu pixels)",
                        fresh.width, fresh.height, static_cast<unsigned long long>(Q_BILEVEL_MAX_PIXELS));
                return false;
            }
            first = false;
            continue;
        }
        if (std::memcmp(type, "IDAT", 4) == 0) {
            // The pieces are joined before inflating because one zlib stream may be split across
            // IDAT chunks at any byte.
            idat.insert(idat.end(), cd, cd + clen);
            have_idat = true;
        } else if (std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
                   std::memcmp(type, "iTXt", 4) == 0) {
            (void)parse_text_chunk(&fresh, reinterpret_cast<const char *>(type), cd, clen);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            // The only way out of the loop without an error: a file that stops before IEND fails
            // the length check at the top instead.
            break;
        }
    }
    if (!have_idat) {
        set_err(err, errlen, "PNG file invalid, image data (IDAT chunks) missing");
        return false;
    }
    // Each row carries one extra byte for its filter type. A grey image of depth 1, 10 wide and 4
    // high, expects (2 + 1) * 4 = 12 bytes.
    uint64_t expect = (row_bytes(fresh.width, fresh.color_type, fresh.bit_depth) + 1) * fresh.height;
    // Must stay ahead of the resize, since expect comes from the header alone and could ask for
    // far more memory than the data can fill.
    if (!inflate_plausible(idat.size(), expect)) {
        set_err(err, errlen, "stored image data does not match settings in IHDR chunk");
        return false;
    }
    fresh.filtered.resize(static_cast<size_t>(expect));
    // The vector's size tells inflate_exact how many bytes to demand, so the resize has to come
    // first. Filter bytes are not looked at here; Q_png_get_image checks them.
    int rc = inflate_exact(idat.data(), idat.size(), fresh.filtered);
    if (rc == 1) {
        set_err(err, errlen, "zlib decompression of image data failed");
        return false;
    }
    if (rc == 2) {
        set_err(err, errlen, "stored image data does not match settings in IHDR chunk");
        return false;
    }
    fresh.has_image = true;
    *png = std::move(fresh);
    *used = pos;
    return true;
}

} // namespace

Q_png_t *Q_png_create(void) {
    return new (std::nothrow) Q_png;
}
void Q_png_destroy(Q_png_t *png) {
    delete png;
}

// Samples per pixel. Palette counts as one although reading and setting refuse it, and an unknown
// type gives 0.
unsigned Q_png_num_samples(int ct) {
    switch (ct) {
    case 0:
    case 3:
        return 1;
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 0;
    }
}

bool Q_png_check(const void *data, size_t len) {
    return data != nullptr && len >= 8 && std::memcmp(data, kSig, 8) == 0;
}

bool Q_png_read(Q_png_t *png, const void *data, size_t len, char *err, size_t errlen) {
    if (png == nullptr || data == nullptr) {
        set_err(err, errlen, "error reading PNG header (may not be a PNG file)");
        return false;
    }
    size_t used = 0;
    try {
        // An allocation failure anywhere in read_png surfaces as an exception and is turned into
        // an error text and false here.
        return read_png(png, static_cast<const uint8_t *>(data), len, &used, err, errlen);
    } catch (const std::bad_alloc &) {
        set_err(err, errlen, "out of memory reading PNG file");
        return false;
    }
}

bool Q_png_read_parser(Q_png_t *png, Q_parser_t *p, char *err, size_t errlen) {
    if (png == nullptr || p == nullptr) {
        set_err(err, errlen, "error reading PNG header (may not be a PNG file)");
        return false;
    }
    size_t used = 0;
    try {
        if (!read_png(png, Q_parser_data(p), Q_parser_len(p), &used, err, errlen)) {
            return false;
        }
    } catch (const std::bad_alloc &) {
        set_err(err, errlen, "out of memory reading PNG file");
        return false;
    }
    // Reached only after a complete image was read, so a failed read leaves the parser where it
    // was. Bytes after IEND stay in it.
    Q_parser_consume(p, used);
    return true;
}

// Undoes the row filters and returns malloc'd pixels that the caller frees. Rows are packed bit to
// bit without padding, and any of the output pointers may be null.
uint8_t *Q_png_get_image(const Q_png_t *png, int *color_type, int *bit_depth, uint32_t *width,
                         uint32_t *height, size_t *len, char *err, size_t errlen) {
    if (png == nullptr || !png->has_image) {
        set_err(err, errlen, "No image found in given PNG data.");
        return nullptr;
    }
    size_t rb = static_cast<size_t>(row_bytes(png->width, png->color_type, png->bit_depth));
    size_t expect = (rb + 1) * png->height;
    if (png->filtered.size() != expect) {
        set_err(err, errlen, "Image length mismatch: %u bytes, expected %u bytes",
                static_cast<unsigned>(png->filtered.size()), static_cast<unsigned>(expect));
        return nullptr;
    }
    // Distance in bytes to the left neighbour, at least 1: RGB of depth 8 gives 3, while depths
    // below 8 give 1 and so use the previous byte.
    size_t bpp = (Q_png_num_samples(png->color_type) * static_cast<unsigned>(png->bit_depth) + 7) / 8;
    uint64_t row_bits =
        uint64_t{png->width} * Q_png_num_samples(png->color_type) * static_cast<unsigned>(png->bit_depth);
    // Rounded up once for the whole image and not per row: 4 rows of 10 bits are 40 bits or 5
    // bytes, where the filtered form uses 2 bytes for each row.
    size_t out_len = static_cast<size_t>((row_bits * png->height + 7) / 8);
    std::vector<uint8_t> out(out_len);
    std::vector<uint8_t> prev(rb);
    std::vector<uint8_t> cur(rb);
    for (uint32_t y = 0; y < png->height; ++y) {
        const uint8_t *src = png->filtered.data() + size_t{y} * (rb + 1);
        int ft = src[0];
        // A bad filter byte in a file comes to light only here, so Q_png_read may succeed and this
        // call still fail.
        if (ft > 4) {
            set_err(err, errlen, "invalid PNG filter type %d in row %u", ft, y);
            return nullptr;
        }
        for (size_t i = 0; i < rb; ++i) {
            // Prediction uses bytes already restored, in this row and the one above, so both loops
            // must run in ascending order.
            int a = i >= bpp ? cur[i - bpp] : 0;
            int b = y > 0 ? prev[i] : 0;
            int c = y > 0 && i >= bpp ? prev[i - bpp] : 0;
            int pred = ft == 1 ? a : ft == 2 ? b : ft == 3 ? (a + b) / 2 : ft == 4 ? paeth(a, b, c) : 0;
            cur[i] = static_cast<uint8_t>(src[i + 1] + pred);
        }
        // Rows that fill whole bytes land on byte boundaries and can be copied. Otherwise row y
        // starts at bit row_bits * y, and copy_bits_in relies on out having started as zeros.
        if (row_bits % 8 == 0) {
            std::memcpy(out.data() + size_t{y} * rb, cur.data(), rb);
        } else {
            copy_bits_in(cur.data(), static_cast<size_t>(row_bits), out.data(),
                         static_cast<size_t>(row_bits * y));
        }
        // The restored row becomes the row above for the next pass; what is left in cur is
        // overwritten there.
        prev.swap(cur);
    }
    if (color_type != nullptr) {
        *color_type = png->color_type;
    }
    if (bit_depth != nullptr) {
        *bit_depth = png->bit_depth;
    }
    if (width != nullptr) {
        *width = png->width;
    }
    if (height != nullptr) {
        *height = png->height;
    }
    return hand_out(out, len);
}

// Takes pixels in the packed form Q_png_get_image returns and stores them filtered. Existing texts
// are kept.
bool Q_png_set_image(Q_png_t *png, int ct, int depth, uint32_t w, uint32_t h, const void *data, size_t len) {
    if (png == nullptr || data == nullptr || w == 0 || h == 0 || !depth_ok(ct, depth) ||
        uint64_t{w} * h > Q_BILEVEL_MAX_PIXELS || w > kMaxChunk || h > kMaxChunk) {
        return false;
    }
    uint64_t row_bits = uint64_t{w} * Q_png_num_samples(ct) * static_cast<unsigned>(depth);
    // The length must match exactly, neither short nor long: 10 x 4 grey pixels of depth 1 need 5
    // bytes.
    if (len != (row_bits * h + 7) / 8) {
        return false;
    }
    size_t rb = static_cast<size_t>((row_bits + 7) / 8);
    size_t bpp = (Q_png_num_samples(ct) * static_cast<unsigned>(depth) + 7) / 8;
    const auto *src = static_cast<const uint8_t *>(data);
    std::vector<uint8_t> filtered((rb + 1) * h);
    std::vector<uint8_t> prev(rb);
    std::vector<uint8_t> cur(rb);
    std::vector<uint8_t> trial(rb + 1);
    for (uint32_t y = 0; y < h; ++y) {
        std::fill(cur.begin(), cur.end(), 0);
        // Brings a row that may start in the middle of a byte to a byte boundary, since the
        // filters work on whole bytes. With 10-bit rows, row 1 starts at bit 10.
        copy_bits_out(src, static_cast<size_t>(row_bits * y), static_cast<size_t>(row_bits), cur.data());
        uint8_t *dst = filtered.data() + size_t{y} * (rb + 1);
        const uint8_t *up = y > 0 ? prev.data() : nullptr;
        // Below depth 8 a byte holds several pixels, and these rows are stored with filter type 0
        // without trying the others.
        if (depth < 8) {
            filter_row(0, cur.data(), up, rb, bpp, dst);
        } else {
            // The usual choice: the filter whose output has the smallest sum
            // of absolute values (bytes read as signed).
            uint64_t best = UINT64_MAX;
            for (int ft = 0; ft <= 4; ++ft) {
                filter_row(ft, cur.data(), up, rb, bpp, trial.data());
                uint64_t sum = 0;
                for (size_t i = 1; i <= rb; ++i) {
                    sum += static_cast<uint64_t>(std::abs(static_cast<int8_t>(trial[i])));
                }
                // Being strictly less, a tie keeps the lower filter number. The first trial always
                // beats the starting value, so dst is always filled.
                if (sum < best) {
                    best = sum;
                    std::memcpy(dst, trial.data(), rb + 1);
                }
            }
        }
        prev.swap(cur);
    }
    png->color_type = ct;
    png->bit_depth = depth;
    png->width = w;
    png->height = h;
    png->filtered = std::move(filtered);
    png->has_image = true;
    return true;
}

// The returned pointer belongs to the object and holds only until its texts are changed or it is
// read into again or destroyed. A null result means there is no such entry.
const char *Q_png_get_text(const Q_png_t *png, const char *keyword) {
    if (png == nullptr || keyword == nullptr) {
        return nullptr;
    }
    for (const auto &kv : png->texts) {
        if (kv.first == keyword) {
            return kv.second.c_str();
        }
    }
    return nullptr;
}

// Adds or replaces an entry; a null text removes it, and removing one that does not exist still
// returns true. The keyword limit counts bytes, not characters.
bool Q_png_set_text(Q_png_t *png, const char *keyword, const char *text) {
    if (png == nullptr || keyword == nullptr) {
        return false;
    }
    size_t kl = std::strlen(keyword);
    if (kl < 1 || kl > 79 || !valid_utf8(keyword) || (text != nullptr && !valid_utf8(text))) {
        return false;
    }
    for (auto it = png->texts.begin(); it != png->texts.end(); ++it) {
        if (it->first == keyword) {
            if (text == nullptr) {
                // Erasing invalidates the iterator, which does no harm only because the function
                // returns without using it again.
                png->texts.erase(it);
            } else {
                it->second = text;
            }
            return true;
        }
    }
    if (text != nullptr) {
        png->texts.emplace_back(keyword, text);
    }
    return true;
}

size_t Q_png_num_texts(const Q_png_t *png) {
    return png == nullptr ? 0 : png->texts.size();
}

// Builds the whole file in f and appends it to out in a single step at the end, so failures before
// that leave out untouched.
bool Q_png_write_buf(const Q_png_t *png, Q_buf_t *out, int level) {
    if (png == nullptr || out == nullptr || !png->has_image) {
        return false;
    }
    try {
        std::vector<uint8_t> f(kSig, kSig + 8);
        std::vector<uint8_t> c;
        put32be(c, png->width);
        put32be(c, png->height);
        c.push_back(static_cast<uint8_t>(png->bit_depth));
        c.push_back(static_cast<uint8_t>(png->color_type));
        // Compression, filter and interlace mode, in that order; read_png accepts nothing but 0
        // for each of them.
        c.push_back(0);
        c.push_back(0);
        c.push_back(0);
        add_chunk(f, "IHDR", c);
        for (const auto &kv : png->texts) {
            c.assign(kv.first.begin(), kv.first.end());
            c.push_back(0);
            bool big = kv.second.size() >= kTextCompressAt;
            std::vector<uint8_t> z;
            if (big) {
                size_t zn = 0;
                // Texts are packed at the fixed level 9; the level argument governs the image data
                // only.
                uint8_t *zp = Q_zlib_compress(kv.second.data(), kv.second.size(), 9, &zn);
                if (zp == nullptr) {
                    return false;
                }
                z.assign(zp, zp + zn);
                std::free(zp);
            }
            const char *type;
            // Keyword and text must both be plain ASCII for the simple chunk types; a single byte
            // of 0x80 or more in either one selects iTXt.
            if (all_ascii(kv.first) && all_ascii(kv.second)) {
                if (big) {
                    type = "zTXt";
                    // The compression method byte, which sits between the keyword's NUL and the
                    // stream just as parse_text_chunk expects.
                    c.push_back(0);
                    c.insert(c.end(), z.begin(), z.end());
                } else {
                    type = "tEXt";
                    c.insert(c.end(), kv.second.begin(), kv.second.end());
                }
            } else {
                type = "iTXt";
                // The compression flag, followed by the method byte, which is written as 0 even
                // when the text is not compressed.
                c.push_back(big ? 1 : 0);
                c.push_back(0);
                c.push_back(0); // empty language tag
                c.push_back(0); // empty translated keyword
                if (big) {
                    c.insert(c.end(), z.begin(), z.end());
                } else {
                    c.insert(c.end(), kv.second.begin(), kv.second.end());
                }
            }
            add_chunk(f, type, c);
        }
        Q_tm_t tm;
        // The current time goes into the file, so writing the same object twice can give different
        // bytes. If the conversion fails the chunk is simply left out.
        if (Q_time_toutc(Q_time(), &tm)) {
            c.clear();
            // The year takes two bytes, high byte first: 2000 is 0x07d0 and is written as 0x07,
            // 0xd0.
            c.push_back(static_cast<uint8_t>(tm.year >> 8));
            c.push_back(static_cast<uint8_t>(tm.year));
            c.push_back(static_cast<uint8_t>(tm.month));
            c.push_back(static_cast<uint8_t>(tm.day));
            c.push_back(static_cast<uint8_t>(tm.hour));
            c.push_back(static_cast<uint8_t>(tm.min));
            // A leap second is written as 59.
            c.push_back(static_cast<uint8_t>(tm.sec > 59 ? 59 : tm.sec));
            add_chunk(f, "tIME", c);
        }
        size_t zn = 0;
        uint8_t *zp = Q_zlib_compress(png->filtered.data(), png->filtered.size(), level, &zn);
        if (zp == nullptr) {
            return false;
        }
        c.assign(zp, zp + zn);
        std::free(zp);
        // The image goes out as a single IDAT chunk, so compressed data beyond the chunk limit
        // makes the write fail instead of being split.
        if (c.size() > kMaxChunk) {
            return false;
        }
        add_chunk(f, "IDAT", c);
        c.clear();
        add_chunk(f, "IEND", c);
        return Q_buf_add(out, f.data(), f.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Returns the file in malloc'd memory that the caller frees, or null on failure. outlen is
// required because the data is binary and its length cannot be found otherwise.
uint8_t *Q_png_write(const Q_png_t *png, int level, size_t *outlen) {
    if (outlen == nullptr) {
        return nullptr;
    }
    Q_buf_t *b = Q_buf_create(0);
    uint8_t *r = nullptr;
    if (b != nullptr && Q_png_write_buf(png, b, level)) {
        // The bytes are copied out first because the buffer that holds them is destroyed just
        // below.
        r = hand_out(Q_buf_data(b), Q_buf_len(b), outlen);
    }
    Q_buf_destroy(b);
    return r;
}
