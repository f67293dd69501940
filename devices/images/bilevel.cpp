// The bilevel layer: one-bit images in the packed raw form (1 = black),
// read from and written to PBM, PNG and TIFF, and converted between them.
#include "image_util.h"
#include "tiff_internal.h"

#include <kestrix/kestrix.h>

#include <corlane/clock.h>
#include <corlane/parser.h>
#include <corlane/time.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

using namespace kestrix;

namespace {

// Deleters that let unique_ptr release the library handles, so the many early returns in the
// readers and writers below need no cleanup of their own.
struct PngDel {
    void operator()(Q_png_t *p) const { Q_png_destroy(p); }
};
struct TiffDel {
    void operator()(Q_tiff_t *p) const { Q_tiff_destroy(p); }
};
using PngPtr = std::unique_ptr<Q_png_t, PngDel>;
using TiffPtr = std::unique_ptr<Q_tiff_t, TiffDel>;

// The common form between the readers and the writers: a reader fills it, a writer takes it. Rows
// in bits follow each other with no padding between them, so row y starts at bit y * w. has_desc
// tells an empty description from none at all.
struct Decoded {
    uint32_t w = 0;
    uint32_t h = 0;
    std::vector<uint8_t> bits;
    std::string desc;
    bool has_desc = false;
    int64_t when = 0;
};

// Both factors are 64-bit, so two 32-bit sizes multiply without wrapping. Zero sizes are refused
// here too, which the divisions and the bits.back() calls further down count on.
bool pixels_ok(uint64_t w, uint64_t h) {
    return w != 0 && h != 0 && w * h <= Q_BILEVEL_MAX_PIXELS;
}

// Only the end of the whole image is rounded up to a byte, not each row: 10 x 3 is 30 bits, so 4
// bytes, where byte-aligned rows would take 6.
size_t packed_len(uint32_t w, uint32_t h) {
    return static_cast<size_t>((uint64_t{w} * h + 7) / 8);
}

// ---- PBM ----

// Parses "P4", whitespace, width, whitespace, height, one whitespace byte.
// Answers the header length, 0 when it does not parse.
size_t pbm_header(const uint8_t *d, size_t n, uint64_t *w, uint64_t *h) {
    if (n < 2 || d[0] != 'P' || d[1] != '4') {
        return 0;
    }
    size_t pos = 2;
    uint64_t vals[2];
    // Width and height go through the same steps: at least one whitespace byte, then at least one
    // digit. "P4 10 3\n" gives 10 and 3 and a header length of 8.
    for (uint64_t &v : vals) {
        size_t ws = 0;
        while (pos < n && std::isspace(d[pos]) != 0) {
            ++pos;
            ++ws;
        }
        if (ws == 0 || pos >= n || std::isdigit(d[pos]) == 0) {
            return 0;
        }
        v = 0;
        while (pos < n && std::isdigit(d[pos]) != 0) {
            v = v * 10 + static_cast<unsigned>(d[pos] - '0');
            // Checked after each digit, so v cannot wrap however long the digit string is, and
            // both sizes fit the uint32_t they are later cast to.
            if (v > 0xffffffffull) {
                return 0;
            }
            ++pos;
        }
    }
    // Exactly one byte is taken after the height. The next one is already pixel data and may
    // itself have the value of a space or newline, so skipping a run here would eat pixels.
    if (pos >= n || std::isspace(d[pos]) == 0) {
        return 0;
    }
    *w = vals[0];
    *h = vals[1];
    return pos + 1;
}

bool read_pbm(const uint8_t *d, size_t n, Decoded &out, char *err, size_t errlen) {
    uint64_t w = 0;
    uint64_t h = 0;
    size_t hl = pbm_header(d, n, &w, &h);
    if (hl == 0) {
        set_err(err, errlen, "failed to parse PBM header");
        return false;
    }
    if (w == 0 || h == 0) {
        set_err(err, errlen, "image was empty (zero width or height)");
        return false;
    }
    if (!pixels_ok(w, h)) {
        set_err(err, errlen, "image too large (%llu x %llu, at most %llu pixels)",
                static_cast<unsigned long long>(w), static_cast<unsigned long long>(h),
                static_cast<unsigned long long>(Q_BILEVEL_MAX_PIXELS));
        return false;
    }
    size_t rb = static_cast<size_t>((w + 7) / 8);
    // Dividing the bytes present by the row size avoids computing rb * h. For 10 x 3, rb is 2 and
    // at least 6 bytes must follow the header; extra bytes after the last row are accepted here,
    // though detect() does not accept them.
    if ((n - hl) / rb < h) {
        set_err(err, errlen, "image dimensions in PBM header do not match file size");
        return false;
    }
    out.w = static_cast<uint32_t>(w);
    out.h = static_cast<uint32_t>(h);
    out.bits.assign(packed_len(out.w, out.h), 0);
    // PBM pads each row to a whole byte and the packed form does not, so rows are moved one by
    // one. At width 10, row 1 is read from byte 2 of the data and written from bit 10 on.
    for (uint32_t y = 0; y < out.h; ++y) {
        copy_bits_in(d + hl + size_t{y} * rb, out.w, out.bits.data(), size_t{y} * out.w);
    }
    // The header read here carries no time, so the image is dated now.
    out.when = Q_time();
    return true;
}

// The description and the time of img have no place in this header and are dropped. The polarity
// is already PBM's own (1 = black), so the bits are not inverted.
void write_pbm(const Decoded &img, std::vector<uint8_t> &f) {
    char head[64];
    int n = snprintf(head, sizeof head, "P4 %llu %llu\n", static_cast<unsigned long long>(img.w),
                     static_cast<unsigned long long>(img.h));
    // n leaves out the terminating NUL, so the pixel rows start right after the newline, the
    // single whitespace byte pbm_header() expects.
    f.assign(head, head + n);
    size_t rb = (size_t{img.w} + 7) / 8;
    size_t at = f.size();
    f.resize(at + rb * img.h);
    for (uint32_t y = 0; y < img.h; ++y) {
        copy_bits_out(img.bits.data(), size_t{y} * img.w, img.w, f.data() + at + size_t{y} * rb);
    }
}

// ---- PNG ----

int64_t parse_png_time(const char *text) {
    Q_tm_t tm;
    // The format must stay the same as the one write_png_image() uses, or times written here would
    // not be read back. A missing or unreadable text gives the current time instead of an error.
    if (text != nullptr && Q_time_parsefmt(text, "%Y-%m-%d %H:%M:%S %z", &tm)) {
        return Q_time_from_tm(&tm);
    }
    return Q_time();
}

bool read_png_image(const uint8_t *d, size_t n, Decoded &out, char *err, size_t errlen) {
    PngPtr png(Q_png_create());
    if (!png || !Q_png_read(png.get(), d, n, err, errlen)) {
        return false;
    }
    int ct = 0;
    int depth = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    size_t len = 0;
    uint8_t *bits = Q_png_get_image(png.get(), &ct, &depth, &w, &h, &len, err, errlen);
    if (bits == nullptr) {
        return false;
    }
    // Takes over the buffer before the format checks, so that their early returns free it.
    std::unique_ptr<uint8_t, decltype(&std::free)> own(bits, &std::free);
    // Colour type 0 is greyscale. Palette or deeper images are refused, not converted, because the
    // inversion below makes sense only for one-bit grey samples.
    if (ct != 0 || depth != 1) {
        set_err(err, errlen,
                "PNG image had unsupported format - can only accept grayscale images with bit_depth = 1");
        return false;
    }
    if (w == 0 || h == 0) {
        set_err(err, errlen, "PNG image was empty (zero width or zero height)");
        return false;
    }
    out.w = w;
    out.h = h;
    out.bits.assign(bits, bits + len);
    // PNG grey 0 is black; ours is 1.
    for (auto &b : out.bits) {
        b = static_cast<uint8_t>(~b);
    }
    // The inversion also flipped the unused bits of the last byte, so they are cleared again. For
    // 30 pixels the remainder is 6 and 0xff00 >> 6 is 0x3fc, whose low byte 0xfc keeps the top six
    // bits. With a remainder of 0 the last byte is full and must not be masked.
    if ((uint64_t{w} * h) % 8 != 0) {
        out.bits.back() &= static_cast<uint8_t>(0xff00u >> ((uint64_t{w} * h) % 8));
    }
    const char *src = Q_png_get_text(png.get(), "Source");
    if (src != nullptr) {
        out.desc = src;
        out.has_desc = true;
    }
    out.when = parse_png_time(Q_png_get_text(png.get(), "Creation Time"));
    return true;
}

bool write_png_image(const Decoded &img, int level, Q_buf_t *out) {
    // Works on a copy, since img is const and PNG wants the opposite polarity. The trailing bits
    // are cleared after the inversion as in read_png_image().
    std::vector<uint8_t> inv(img.bits);
    for (auto &b : inv) {
        b = static_cast<uint8_t>(~b);
    }
    if ((uint64_t{img.w} * img.h) % 8 != 0) {
        inv.back() &= static_cast<uint8_t>(0xff00u >> ((uint64_t{img.w} * img.h) % 8));
    }
    PngPtr png(Q_png_create());
    if (!png || !Q_png_set_image(png.get(), 0, 1, img.w, img.h, inv.data(), inv.size())) {
        return false;
    }
    Q_tm_t tm;
    char when[64] = "";
    // If the time cannot be converted, the image is written without one, and read_png_image() will
    // then date it by the moment of reading.
    if (Q_time_tolocal(img.when, &tm)) {
        Q_time_to_str(&tm, "%Y-%m-%d %H:%M:%S %z", when, sizeof when);
        Q_png_set_text(png.get(), "Creation Time", when);
    }
    if (img.has_desc && !Q_png_set_text(png.get(), "Source", img.desc.c_str())) {
        return false;
    }
    return Q_png_write_buf(png.get(), out, level);
}

// ---- TIFF ----

bool tag_uint(const Q_tiff_t *t, size_t i, uint16_t num, uint64_t *v) {
    // Reads the first value of the tag. Callers put the default in *v beforehand and count on it
    // still being there when the tag is absent.
    return Q_tiff_tag_get_uint(Q_tiff_find_tag(t, i, num), 0, v);
}

// Decodes the strips of image i into out.bits.  Each strip is coded on its
// own (a G4 strip starts again from a white reference row) and holds
// RowsPerStrip rows, the last one what is left.
bool decode_strips(const Q_tiff_t *t, size_t i, uint64_t comp, Decoded &out, char *err, size_t errlen) {
    const TiffImage &img = t->images[i];
    uint64_t rps = out.h;
    // A missing, zero or too large RowsPerStrip means one strip that holds the whole image. The
    // caller must have set out.w and out.h to non-zero values, which also keeps the division below
    // from being by zero.
    if (tag_uint(t, i, 278, &rps) && (rps == 0 || rps > out.h)) {
        rps = out.h;
    }
    // Rounds up: 100 rows at 30 per strip make 4 strips, the last with 10 rows. Insisting on this
    // count keeps s * rps below out.h in the loop, so the subtraction there cannot wrap and no
    // strip is placed past the end of out.bits.
    uint64_t nstrips = (out.h + rps - 1) / rps;
    if (img.strips.size() != nstrips) {
        set_err(err, errlen, "TIFF strip count (%zu) does not match the image height (%llu expected)",
                img.strips.size(), static_cast<unsigned long long>(nstrips));
        return false;
    }
    uint64_t fill = 1;
    // FillOrder 2 means that the lowest bit of a byte comes first. Without the tag the usual
    // order, highest bit first, applies.
    bool lsb_first = tag_uint(t, i, 266, &fill) && fill == 2;
    out.bits.assign(packed_len(out.w, out.h), 0);
    size_t rb = (size_t{out.w} + 7) / 8;
    // The strips lie end to end in img.data and img.strips holds their lengths, so at is the
    // running start of the current one.
    size_t at = 0;
    std::vector<uint8_t> strip;
    for (size_t s = 0; s < img.strips.size(); ++s) {
        uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(rps, out.h - s * rps));
        strip.assign(img.data.begin() + static_cast<long>(at),
                     img.data.begin() + static_cast<long>(at + img.strips[s]));
        at += img.strips[s];
        if (lsb_first) {
            for (auto &b : strip) {
                // Reverses the bits of one byte with a multiply and mask, so 0x01 becomes 0x80.
                // This is done on the coded bytes, before they are decompressed.
                b = static_cast<uint8_t>(((b * 0x0802u & 0x22110u) | (b * 0x8020u & 0x88440u)) * 0x10101u >>
                                         16);
            }
        }
        size_t row0 = static_cast<size_t>(s * rps);
        // The fax decoder writes straight into the packed image at the bit offset of the strip's
        // first row. Any other method is taken as deflate, so callers must pass 4 or 8 only.
        if (comp == 4) {
            if (!fax4_decode_into(strip.data(), strip.size(), out.w, rows, out.bits.data(), row0 * out.w)) {
                set_err(err, errlen, "%s uncompress failed", Q_tiff_compress_to_string(4));
                return false;
            }
        } else {
            // Asked before raw is allocated, so a strip that is refused here does not cost a
            // buffer sized by the claimed dimensions.
            if (!inflate_plausible(strip.size(), uint64_t{rb} * rows)) {
                set_err(err, errlen, "%s uncompress failed", Q_tiff_compress_to_string(8));
                return false;
            }
            std::vector<uint8_t> raw(rb * rows);
            if (inflate_exact(strip.data(), strip.size(), raw) != 0) {
                set_err(err, errlen, "%s uncompress failed", Q_tiff_compress_to_string(8));
                return false;
            }
            // Inflated rows are padded to whole bytes, like those of PBM, and have to be closed up
            // one by one into the packed form.
            for (uint32_t y = 0; y < rows; ++y) {
                copy_bits_in(raw.data() + size_t{y} * rb, out.w, out.bits.data(), (row0 + y) * out.w);
            }
        }
    }
    return true;
}

bool read_tiff_image(const uint8_t *d, size_t n, Decoded &out, char *err, size_t errlen) {
    TiffPtr t(Q_tiff_create());
    if (!t || !Q_tiff_read(t.get(), d, n, err, errlen)) {
        return false;
    }
    size_t i = 0;
    // Takes the first image that has data; later images in the file are ignored.
    while (i < t->images.size() && !t->images[i].has_data) {
        ++i;
    }
    if (i == t->images.size()) {
        set_err(err, errlen, "TIFF file contained no images");
        return false;
    }
    uint64_t w = 0;
    uint64_t h = 0;
    uint64_t comp = 0;
    if (!tag_uint(t.get(), i, 256, &w)) {
        set_err(err, errlen, "TIFF ImageWidth tag was missing");
        return false;
    }
    if (!tag_uint(t.get(), i, 257, &h)) {
        set_err(err, errlen, "TIFF ImageLength tag was missing");
        return false;
    }
    if (w == 0 || h == 0) {
        set_err(err, errlen, "TIFF image was empty (zero width or height)");
        return false;
    }
    if (!tag_uint(t.get(), i, 259, &comp)) {
        set_err(err, errlen, "TIFF Compression tag was missing");
        return false;
    }
    if (!pixels_ok(w, h)) {
        set_err(err, errlen, "image too large (%llu x %llu, at most %llu pixels)",
                static_cast<unsigned long long>(w), static_cast<unsigned long long>(h),
                static_cast<unsigned long long>(Q_BILEVEL_MAX_PIXELS));
        return false;
    }
    if (comp != 4 && comp != 8) {
        set_err(err, errlen, "image uses unsupported TIFF compression method: %u",
                static_cast<unsigned>(comp));
        return false;
    }
    // Bits per sample and samples per pixel both count as 1 when their tags are absent, so only a
    // tag that says otherwise refuses the image.
    uint64_t v = 1;
    if ((tag_uint(t.get(), i, 258, &v) && v != 1) || (tag_uint(t.get(), i, 277, &v) && v != 1)) {
        set_err(err, errlen, "TIFF image is not bilevel (one sample of one bit per pixel)");
        return false;
    }
    // An absent tag is taken as 0, WhiteIsZero, where a 1 sample is black just as in the packed
    // form. Only a value of 1 needs the inversion after decoding; higher values, such as RGB or
    // palette, are refused.
    uint64_t photometric = 0;
    if (tag_uint(t.get(), i, 262, &photometric) && photometric > 1) {
        set_err(err, errlen, "unsupported TIFF PhotometricInterpretation: %u",
                static_cast<unsigned>(photometric));
        return false;
    }
    out.w = static_cast<uint32_t>(w);
    out.h = static_cast<uint32_t>(h);
    if (!decode_strips(t.get(), i, comp, out, err, errlen)) {
        return false;
    }
    // With BlackIsZero a 1 sample is white.
    if (photometric == 1) {
        for (auto &b : out.bits) {
            b = static_cast<uint8_t>(~b);
        }
        if ((w * h) % 8 != 0) {
            out.bits.back() &= static_cast<uint8_t>(0xff00u >> ((w * h) % 8));
        }
    }
    const char *desc = Q_tiff_tag_get_str(Q_tiff_find_tag(t.get(), i, 270));
    if (desc != nullptr) {
        out.desc = desc;
        out.has_desc = true;
    }
    Q_tm_t tm;
    // The format matches what write_tiff_image() writes. A missing or unreadable date becomes the
    // current time and does not fail the read.
    const char *dt = Q_tiff_tag_get_str(Q_tiff_find_tag(t.get(), i, 306));
    out.when =
        dt != nullptr && Q_time_parsefmt(dt, "%Y:%m:%d %H:%M:%S", &tm) ? Q_time_from_tm(&tm) : Q_time();
    return true;
}

bool write_tiff_image(const Decoded &img, Q_buf_t *out) {
    std::vector<uint8_t> g4;
    if (!fax4_encode(img.bits.data(), img.w, img.w, img.h, g4)) {
        return false;
    }
    TiffPtr t(Q_tiff_create());
    // A fresh container must answer 0 for its first image, and the tag calls below address that
    // image by index 0.
    if (!t || Q_tiff_add_image(t.get(), g4.data(), g4.size()) != 0) {
        return false;
    }
    Q_tiff_t *p = t.get();
    // Compression 4 is fax group 4. Photometric 0 says that 1 is black, so unlike the PNG writer
    // this one encodes the bits without inverting them.
    bool ok = Q_tiff_add_tag_uint(p, 0, 259, Q_TIFF_SHORT, 4) &&
              Q_tiff_add_tag_uint(p, 0, 256, Q_TIFF_LONG, img.w) &&
              Q_tiff_add_tag_uint(p, 0, 257, Q_TIFF_LONG, img.h) &&
              Q_tiff_add_tag_uint(p, 0, 262, Q_TIFF_SHORT, 0);
    Q_tm_t tm;
    char when[32] = "";
    if (ok && Q_time_toutc(img.when, &tm)) {
        Q_time_to_str(&tm, "%Y:%m:%d %H:%M:%S", when, sizeof when);
        ok = Q_tiff_add_tag_str(p, 0, 306, Q_TIFF_ASCII, when);
    }
    if (ok && img.has_desc) {
        ok = Q_tiff_add_tag_str(p, 0, 270, Q_TIFF_ASCII, img.desc.c_str());
    }
    // The resolution is a fixed 100/1 both ways, since Decoded carries none to pass on.
    ok = ok && Q_tiff_add_tag_rational(p, 0, 282, Q_TIFF_RATIONAL, 100, 1) &&
         Q_tiff_add_tag_rational(p, 0, 283, Q_TIFF_RATIONAL, 100, 1);
    return ok && Q_tiff_write_buf(p, out, nullptr, 0);
}

// PNG and TIFF are tried first by their own checks. Answers 0 for null, empty or unrecognized
// data, the same 0 that the callers take as "find out the format".
int detect(const uint8_t *d, size_t n) {
    if (d == nullptr || n == 0) {
        return 0;
    }
    if (Q_png_check(d, n)) {
        return Q_BILEVEL_FORMAT_PNG;
    }
    if (Q_tiff_check(d, n)) {
        return Q_BILEVEL_FORMAT_TIFF;
    }
    uint64_t w = 0;
    uint64_t h = 0;
    size_t hl = pbm_header(d, n, &w, &h);
    // Two magic letters prove little, so the data must also have exactly the size the header
    // claims: 10 x 3 needs 6 bytes after it, and 7 are not recognized. The zero tests come first
    // because the row size is a divisor.
    if (hl != 0 && w != 0 && h != 0 && (w + 7) / 8 <= (n - hl) && (n - hl) / ((w + 7) / 8) == h &&
        (n - hl) % ((w + 7) / 8) == 0) {
        return Q_BILEVEL_FORMAT_PBM;
    }
    return 0;
}

bool decode(const uint8_t *d, size_t n, int format, Decoded &out, char *err, size_t errlen) {
    // If detection fails too, format stays 0 and ends in the default case with an error text. On
    // failure out may be partly filled and must not be used.
    if (format == 0) {
        format = detect(d, n);
    }
    try {
        switch (format) {
        case Q_BILEVEL_FORMAT_PBM:
            return read_pbm(d, n, out, err, errlen);
        case Q_BILEVEL_FORMAT_PNG:
            return read_png_image(d, n, out, err, errlen);
        case Q_BILEVEL_FORMAT_TIFF:
            return read_tiff_image(d, n, out, err, errlen);
        default:
            set_err(err, errlen, "unrecognized file format");
            return false;
        }
    } catch (const std::bad_alloc &) {
        set_err(err, errlen, "out of memory decoding image");
        return false;
    }
}

bool encode(const Decoded &img, int format, Q_buf_t *out) {
    // The guard is committed only once a writer has succeeded; a failed write or an exception
    // leaves it uncommitted.
    BufGuard guard(out);
    try {
        bool ok = false;
        switch (format) {
        case Q_BILEVEL_FORMAT_PBM: {
            std::vector<uint8_t> f;
            write_pbm(img, f);
            ok = Q_buf_add(out, f.data(), f.size());
            break;
        }
        case Q_BILEVEL_FORMAT_PNG:
            ok = write_png_image(img, -1, out);
            break;
        case Q_BILEVEL_FORMAT_TIFF:
            ok = write_tiff_image(img, out);
            break;
        default:
            break;
        }
        if (ok) {
            guard.commit();
        }
        return ok;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Rewrites every deflated bilevel image as fax group 4.  *changed tells
// whether any image was.
bool tiff_optimise(const uint8_t *d, size_t n, Q_buf_t *out, bool *changed, char *err, size_t errlen) {
    TiffPtr t(Q_tiff_create());
    if (!t || !Q_tiff_read(t.get(), d, n, err, errlen)) {
        return false;
    }
    *changed = false;
    for (size_t i = 0; i < t->images.size(); ++i) {
        uint64_t comp = 0;
        uint64_t w = 0;
        uint64_t h = 0;
        uint64_t v = 1;
        // Picks only deflated images of one sample of one bit, with a valid size and no predictor
        // (tag 317). Others are skipped and stay in the file as they are, which is not an error.
        if (!t->images[i].has_data || !tag_uint(t.get(), i, 259, &comp) || comp != 8 ||
            !tag_uint(t.get(), i, 256, &w) || !tag_uint(t.get(), i, 257, &h) || !pixels_ok(w, h) ||
            (tag_uint(t.get(), i, 258, &v) && v != 1) || (tag_uint(t.get(), i, 277, &v) && v != 1) ||
            (tag_uint(t.get(), i, 317, &v) && v != 1)) {
            continue;
        }
        Decoded img;
        img.w = static_cast<uint32_t>(w);
        img.h = static_cast<uint32_t>(h);
        // A picked image that does not decode fails the whole call, unlike a skipped one.
        if (!decode_strips(t.get(), i, 8, img, err, errlen)) {
            return false;
        }
        std::vector<uint8_t> g4;
        if (!fax4_encode(img.bits.data(), img.w, img.w, img.h, g4)) {
            set_err(err, errlen, "Fax4 compression failed");
            return false;
        }
        // Data and tags have to change together. FillOrder goes because decode_strips() has
        // already undone the reversal, and a leftover 2 would make readers reverse the new data.
        // The photometric tag stays valid, as the samples were re-encoded without being inverted.
        Q_tiff_update_image(t.get(), i, g4.data(), g4.size());
        Q_tiff_add_tag_uint(t.get(), i, 259, Q_TIFF_SHORT, 4);
        Q_tiff_remove_tag(t.get(), i, 266); // bits are now in the usual order
        *changed = true;
    }
    // When no image was changed, nothing is written to out and the call still succeeds, so the
    // caller must look at *changed before using out.
    return !*changed || Q_tiff_write_buf(t.get(), out, err, errlen);
}

} // namespace

const char *Q_bilevel_format_to_string(int format) {
    switch (format) {
    case 0:
        return "none";
    case 1:
        return "PBM";
    case 2:
        return "PNG";
    case 3:
        return "TIFF";
    default:
        return "unknown";
    }
}

// Only looks at the bytes in the parser and consumes none. A null parser answers 0, as
// unrecognized data does.
int Q_bilevel_autodetect(const Q_parser_t *p) {
    return p == nullptr ? 0 : detect(Q_parser_data(p), Q_parser_len(p));
}

int Q_bilevel_autodetect_mem(const void *data, size_t len) {
    return detect(static_cast<const uint8_t *>(data), len);
}

uint8_t *Q_bilevel_from_file(const void *data, size_t len, int format, uint32_t *width, uint32_t *height,
                             size_t *nbytes, char **description, int64_t *when, char *err, size_t errlen) {
    if (data == nullptr || len == 0 || width == nullptr || height == nullptr || nbytes == nullptr) {
        set_err(err, errlen, "invalid params passed to Q_bilevel_from_file()");
        return nullptr;
    }
    Decoded img;
    if (!decode(static_cast<const uint8_t *>(data), len, format, img, err, errlen)) {
        return nullptr;
    }
    char *desc = nullptr;
    // The description is copied before the pixels are handed out, so a failure of either step can
    // still be undone, and the caller's width, height, description and time are written only once
    // both have worked.
    if (description != nullptr && img.has_desc) {
        desc = strdup(img.desc.c_str());
        if (desc == nullptr) {
            return nullptr;
        }
    }
    uint8_t *r = hand_out(img.bits, nbytes);
    if (r == nullptr) {
        std::free(desc);
        return nullptr;
    }
    if (description != nullptr) {
        *description = desc;
    }
    if (when != nullptr) {
        *when = img.when;
    }
    *width = img.w;
    *height = img.h;
    return r;
}

uint8_t *Q_bilevel_from_file_parser(Q_parser_t *p, int format, uint32_t *width, uint32_t *height,
                                    size_t *nbytes, char **description, int64_t *when, char *err,
                                    size_t errlen) {
    if (p == nullptr) {
        set_err(err, errlen, "invalid params passed to Q_bilevel_from_file()");
        return nullptr;
    }
    uint8_t *r = Q_bilevel_from_file(Q_parser_data(p), Q_parser_len(p), format, width, height, nbytes,
                                     description, when, err, errlen);
    // Consumes the whole content, but only on success, so after a failure the caller can still try
    // the same bytes another way.
    if (r != nullptr) {
        Q_parser_consume(p, Q_parser_len(p));
    }
    return r;
}

bool Q_bilevel_to_file_buf(Q_buf_t *out, int format, const uint8_t *bits, size_t nbytes, uint32_t width,
                           uint32_t height, const char *description, int64_t when) {
    // nbytes must be the exact packed size, with no padding per row: 4 for 10 x 3. A larger buffer
    // is refused too.
    if (out == nullptr || bits == nullptr || !pixels_ok(width, height) ||
        nbytes != packed_len(width, height)) {
        return false;
    }
    Decoded img;
    img.w = width;
    img.h = height;
    img.bits.assign(bits, bits + nbytes);
    // Padding bits past the last pixel are not part of the image.
    if ((uint64_t{width} * height) % 8 != 0) {
        img.bits.back() &= static_cast<uint8_t>(0xff00u >> ((uint64_t{width} * height) % 8));
    }
    if (description != nullptr) {
        img.desc = description;
        img.has_desc = true;
    }
    // Zero stands for the current time, so a caller cannot ask for time 0 itself.
    img.when = when == 0 ? Q_time() : when;
    return encode(img, format, out);
}

uint8_t *Q_bilevel_to_file(int format, const uint8_t *bits, size_t nbytes, uint32_t width, uint32_t height,
                           const char *description, int64_t when, size_t *outlen) {
    if (outlen == nullptr) {
        return nullptr;
    }
    Q_buf_t *b = Q_buf_create(0);
    uint8_t *r = nullptr;
    // A successful result is handed out apart from b, which is destroyed on the way out in either
    // case.
    if (b != nullptr && Q_bilevel_to_file_buf(b, format, bits, nbytes, width, height, description, when)) {
        r = hand_out(Q_buf_data(b), Q_buf_len(b), outlen);
    }
    Q_buf_destroy(b);
    return r;
}

bool Q_bilevel_change_format_buf(Q_buf_t *out, bool *same, const void *data, size_t len, int in_format,
                                 int out_format, bool optimise, char *err, size_t errlen) {
    if (out == nullptr || data == nullptr || len == 0) {
        set_err(err, errlen, "invalid params passed to Q_bilevel_change_format_buf()");
        return false;
    }
    const auto *d = static_cast<const uint8_t *>(data);
    // Set to false early, so that it has a defined value on the failure paths after this point.
    if (same != nullptr) {
        *same = false;
    }
    if (in_format == 0) {
        in_format = detect(d, len);
    }
    if (in_format < 1 || in_format > 3) {
        set_err(err, errlen, "unsupported image file format");
        return false;
    }
    // Zero as the output format keeps the input's format, which leads to the optimise branch and
    // not to a conversion.
    if (out_format == 0) {
        out_format = in_format;
    }
    if (out_format < 1 || out_format > 3) {
        set_err(err, errlen, "unsupported image file format");
        return false;
    }
    BufGuard guard(out);
    try {
        // A change of format means a full decode and encode, and optimise plays no part in it.
        // What the target cannot hold is lost, such as the description when going to PBM.
        if (out_format != in_format) {
            Decoded img;
            if (!decode(d, len, in_format, img, err, errlen)) {
                return false;
            }
            if (!encode(img, out_format, out)) {
                set_err(err, errlen, "%s write failed", Q_bilevel_format_to_string(out_format));
                return false;
            }
            guard.commit();
            return true;
        }
        bool changed = false;
        if (optimise && in_format == Q_BILEVEL_FORMAT_PNG) {
            PngPtr png(Q_png_create());
            if (!png || !Q_png_read(png.get(), d, len, err, errlen)) {
                return false;
            }
            // out may already hold the caller's data, so the new size is measured from here. With
            // 100 bytes before and 900 after, 800 is compared with len.
            size_t before = Q_buf_len(out);
            if (!Q_png_write_buf(png.get(), out, 9)) {
                set_err(err, errlen, "PNG compression/write failed");
                return false;
            }
            // The repacked PNG is kept only if it is strictly smaller than the input; otherwise it
            // is cut off again and the input counts as the result.
            changed = Q_buf_len(out) - before < len;
            if (!changed) {
                Q_buf_truncate(out, before);
            }
        } else if (optimise && in_format == Q_BILEVEL_FORMAT_TIFF) {
            // Here changed means that an image was recoded as group 4; the sizes are not compared
            // as they are for PNG.
            if (!tiff_optimise(d, len, out, &changed, err, errlen)) {
                return false;
            }
        }
        // *same tells the caller that out got nothing and the input is already the answer. PBM
        // input, and calls without optimise, end here too.
        if (!changed && same != nullptr) {
            *same = true;
        }
        guard.commit();
        return true;
    } catch (const std::bad_alloc &) {
        set_err(err, errlen, "out of memory converting image");
        return false;
    }
}

uint8_t *Q_bilevel_change_format(const void *data, size_t len, int in_format, int out_format, bool optimise,
                                 size_t *outlen, char *err, size_t errlen) {
    if (outlen == nullptr) {
        set_err(err, errlen, "invalid params passed to Q_bilevel_change_format_buf()");
        return nullptr;
    }
    Q_buf_t *b = Q_buf_create(0);
    if (b == nullptr) {
        return nullptr;
    }
    bool same = false;
    uint8_t *r = nullptr;
    if (Q_bilevel_change_format_buf(b, &same, data, len, in_format, out_format, optimise, err, errlen)) {
        // When the conversion had nothing to do, b is empty, so the input bytes are handed out in
        // its place.
        r = same ? hand_out(static_cast<const uint8_t *>(data), len, outlen)
                 : hand_out(Q_buf_data(b), Q_buf_len(b), outlen);
    }
    Q_buf_destroy(b);
    return r;
}

bool QD_helper_bitstring_to_tiffimage(const uint8_t *bits, size_t bitlen, uint32_t width, uint32_t height,
                                      const char *description, uint8_t **image, size_t *image_len) {
    // bitlen counts pixels, not bytes, and must match exactly: 30 for 10 x 3, passed on below as 4
    // bytes. A zero size with bitlen 0 gets past this test but is refused by
    // Q_bilevel_to_file_buf().
    if (image == nullptr || image_len == nullptr || bitlen != uint64_t{width} * height) {
        return false;
    }
    // Without a description of its own the image names the program the
    // library serves (the open-by name given to QD_init).
    const char *desc = description != nullptr ? description : QD_product_desc();
    *image = Q_bilevel_to_file(Q_BILEVEL_FORMAT_TIFF, bits, (bitlen + 7) / 8, width, height,
                               desc != nullptr && desc[0] != '\0' ? desc : nullptr, 0, image_len);
    return *image != nullptr;
}

uint8_t *QD_helper_tiffimage_to_bitstring(const uint8_t *image, size_t len, uint32_t *width, uint32_t *height,
                                          size_t *bitlen) {
    size_t nbytes = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    uint8_t *r =
        Q_bilevel_from_file(image, len, Q_BILEVEL_FORMAT_TIFF, &w, &h, &nbytes, nullptr, nullptr, nullptr, 0);
    // The three outputs are optional and are left untouched on failure. bitlen is the pixel count
    // without the trailing padding, so 30 and not 32 for a 10 x 3 image.
    if (r != nullptr) {
        if (width != nullptr) {
            *width = w;
        }
        if (height != nullptr) {
            *height = h;
        }
        if (bitlen != nullptr) {
            *bitlen = size_t{w} * h;
        }
    }
    return r;
}
