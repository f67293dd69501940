// The bilevel layer: PBM, PNG and TIFF read and written with their
// description and time, format detection, conversion with optimise, and the
// refusals of bad input.  netpbm and pngcheck judge the files.
#include "support/image_test_util.h"

#include <kestrix/kestrix.h>

#include <corlane/buf.h>
#include <corlane/clock.h>
#include <corlane/common.h>
#include <corlane/parser.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace testutil;

namespace {

// Takes one-bit images through the PBM, PNG and TIFF code and checks pixels, description, time,
// format detection, conversion and error texts. In memory the pixels are packed bits, 1 for black,
// that run on from one row to the next, while the file formats start each row on a new byte;
// comparing bits exactly therefore tests the repacking as well. encode and decode wrap the
// library's writer and reader, copy the results and release what the library allocated. Empty
// Bytes from either means that the call failed.
Bytes encode(int format, const Bytes &bits, uint32_t w, uint32_t h, const char *desc = nullptr,
             int64_t when = 0) {
    size_t n = 0;
    Owned p(Q_bilevel_to_file(format, bits.data(), bits.size(), w, h, desc, when, &n));
    return p ? Bytes(p.get(), p.get() + n) : Bytes{};
}

// All that one read hands back. When bits is empty the read failed and err holds the reason.
// has_desc tells an empty description from a missing one.
struct Decoded {
    Bytes bits;
    uint32_t w = 0;
    uint32_t h = 0;
    std::string desc;
    bool has_desc = false;
    int64_t when = 0;
    std::string err;
};

// Format 0 lets the content decide. Naming a format skips that choice, so that a broken PBM is
// reported with the PBM reader's own message and not as an unknown file.
Decoded decode(const Bytes &f, int format = 0) {
    Decoded d;
    char err[256] = "";
    size_t n = 0;
    char *desc = nullptr;
    Owned p(Q_bilevel_from_file(f.data(), f.size(), format, &d.w, &d.h, &n, &desc, &d.when, err, sizeof err));
    if (p) {
        d.bits.assign(p.get(), p.get() + n);
    }
    if (desc != nullptr) {
        d.desc = desc;
        d.has_desc = true;
    }
    // The reader allocates the description and leaves it to the caller to free, so it is copied
    // above first.
    Q_free(desc);
    d.err = err;
    return d;
}

} // namespace

TEST(ImageBilevel, EveryFormatRoundTripsBitsDescriptionAndTime) {
    // A width that is no multiple of 8 forces repacking. In memory 1463 pixels take 183 bytes, but
    // a PBM row of 77 pixels takes 10 bytes, so the 19 rows take 190.
    const uint32_t w = 77;
    const uint32_t h = 19; // 1463 pixels: the last byte is partly padding
    Bytes bits = make_bits(w, h, 5);
    const int64_t when = 1600000000;
    for (int format : {Q_BILEVEL_FORMAT_PBM, Q_BILEVEL_FORMAT_PNG, Q_BILEVEL_FORMAT_TIFF}) {
        Bytes f = encode(format, bits, w, h, "Equinox L5300", when);
        ASSERT_FALSE(f.empty()) << Q_bilevel_format_to_string(format);
        EXPECT_EQ(Q_bilevel_autodetect_mem(f.data(), f.size()), format);
        Decoded d = decode(f);
        ASSERT_EQ(d.bits, bits) << Q_bilevel_format_to_string(format) << ": " << d.err;
        EXPECT_EQ(d.w, w);
        EXPECT_EQ(d.h, h);
        if (format != Q_BILEVEL_FORMAT_PBM) { // PBM carries neither
            EXPECT_EQ(d.desc, "Equinox L5300");
            EXPECT_EQ(d.when, when);
        }
    }
    // The reader over a parser consumes what it read.
    Bytes f = encode(Q_BILEVEL_FORMAT_TIFF, bits, w, h);
    Q_parser_t *p = Q_parser_create_data(f.data(), f.size());
    // Detection only looks: the read that follows needs the same parser still at the start of the
    // file.
    EXPECT_EQ(Q_bilevel_autodetect(p), Q_BILEVEL_FORMAT_TIFF);
    uint32_t gw = 0;
    uint32_t gh = 0;
    size_t n = 0;
    // The description, time and error outputs may all be null when the caller does not want them.
    Owned got(Q_bilevel_from_file_parser(p, 0, &gw, &gh, &n, nullptr, nullptr, nullptr, 0));
    ASSERT_TRUE(got);
    EXPECT_TRUE(Q_parser_is_empty(p));
    Q_parser_destroy(p);
}

TEST(ImageBilevel, FilesWithoutTimeTakeNowAndPngTimeIsLocalWithZone) {
    // The clock is set by hand so that "now" is an exact number when writing and a different one
    // when reading.
    Q_clock_set_manual(1700000000000);
    Bytes bits = make_bits(10, 10, 1);
    for (int format : {Q_BILEVEL_FORMAT_PBM, Q_BILEVEL_FORMAT_PNG, Q_BILEVEL_FORMAT_TIFF}) {
        Bytes f = encode(format, bits, 10, 10); // when 0: now
        Q_clock_set_ms(1700000100000);
        // The clock moved on 100 seconds between writing and reading. PNG and TIFF give back the
        // time stored at writing, while PBM has no place for one, so its reader answers with the
        // time of reading.
        EXPECT_EQ(decode(f).when, format == Q_BILEVEL_FORMAT_PBM ? 1700000100 : 1700000000)
            << Q_bilevel_format_to_string(format);
        Q_clock_set_ms(1700000000000);
    }
    Q_png_t *png = Q_png_create();
    Bytes f = encode(Q_BILEVEL_FORMAT_PNG, bits, 10, 10);
    ASSERT_TRUE(Q_png_read(png, f.data(), f.size(), nullptr, 0));
    std::string t = Q_png_get_text(png, "Creation Time");
    // "%Y-%m-%d %H:%M:%S %z"
    ASSERT_EQ(t.size(), 25u) << t;
    // Only the separators and the sign of the zone are checked, since the digits depend on the
    // time zone of the machine. The 25 characters are 19 for date and time, a space and 5 for the
    // zone.
    EXPECT_TRUE(t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' && t[16] == ':' && t[19] == ' ' &&
                (t[20] == '+' || t[20] == '-'))
        << t;
    EXPECT_EQ(Q_png_get_text(png, "Source"), nullptr); // no description given
    Q_png_destroy(png);
    // The clock is shared by the whole process, so later tests would otherwise run on the frozen
    // time.
    Q_clock_set_real();
}

TEST(ImageBilevel, NetpbmAndPngcheckAcceptOurFilesAndWeReadTheirs) {
    REQUIRE_TOOL("pbmmake");
    REQUIRE_TOOL("pnmtopng");
    REQUIRE_TOOL("pngcheck");
    TempDir tmp;
    const uint32_t w = 45;
    const uint32_t h = 14;
    Bytes bits = make_bits(w, h, 3);
    write_file(tmp / "ours.pbm", encode(Q_BILEVEL_FORMAT_PBM, bits, w, h));
    write_file(tmp / "ours.png", encode(Q_BILEVEL_FORMAT_PNG, bits, w, h, "desc"));
    std::string out;
    EXPECT_EQ(run("pngcheck -v " + q(tmp / "ours.png"), &out), 0) << out;
    // netpbm reads our PBM and writes a PNG of it, which we read back.
    ASSERT_EQ(run("pnmtopng " + q(tmp / "ours.pbm") + " > " + q(tmp / "netpbm.png")), 0);
    Decoded d = decode(read_file(tmp / "netpbm.png"));
    // PBM stores black as 1 and a grey PNG stores it as 0, so equal bits after the detour through
    // netpbm show that the polarity is right both ways.
    EXPECT_EQ(d.bits, bits) << d.err;
    // A netpbm PBM: the grey pattern is a checkerboard with black at (0,0)
    // when x + y is even.
    ASSERT_EQ(run("pbmmake -gray 9 5 > " + q(tmp / "gray.pbm")), 0);
    d = decode(read_file(tmp / "gray.pbm"));
    // Nine pixels a row leave seven padding bits in the second byte of each PBM row, and the
    // reader must drop them: 45 pixels pack into 6 bytes, not 10.
    ASSERT_EQ(d.w, 9u) << d.err;
    uint32_t rw = 0;
    uint32_t rh = 0;
    Bytes want;
    ASSERT_TRUE(from_pbm(read_file(tmp / "gray.pbm"), &rw, &rh, &want));
    EXPECT_EQ(d.bits, want);
}

TEST(ImageBilevel, AutodetectAnswersByContent) {
    // A 3 x 2 image: each row fills one byte, so exactly two bytes must follow the header.
    Bytes pbm = {'P', '4', '\n', '3', ' ', '2', '\n', 0xe0, 0x40};
    Bytes pbm_long = pbm;
    pbm_long.push_back(0);
    struct Case {
        const char *what;
        Bytes data;
        int format;
    };
    // PNG and TIFF are known by their first bytes alone, even with no image behind them. "P4" is a
    // weak mark, so a PBM must also have exactly the length that its header calls for; one byte
    // more or less gives 0.
    const Case cases[] = {
        {"empty", {}, 0},
        {"PNG signature", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, 2},
        {"TIFF little-endian", {'I', 'I', 42, 0, 8, 0, 0, 0}, 3},
        {"TIFF big-endian", {'M', 'M', 0, 42, 0, 0, 0, 8}, 3},
        {"PBM of the right size", pbm, 1},
        {"PBM with a byte too many", pbm_long, 0},
        {"PBM cut short", Bytes(pbm.begin(), pbm.end() - 1), 0},
        {"plain text", {'h', 'e', 'l', 'l', 'o'}, 0},
    };
    for (const Case &c : cases) {
        Q_parser_t *p = Q_parser_create_data(c.data.data(), c.data.size());
        EXPECT_EQ(Q_bilevel_autodetect(p), c.format) << c.what;
        Q_parser_destroy(p);
    }
    // 0 is a valid answer meaning no format, and 4 is the first number past the known ones, so
    // they get different words.
    EXPECT_STREQ(Q_bilevel_format_to_string(0), "none");
    EXPECT_STREQ(Q_bilevel_format_to_string(3), "TIFF");
    EXPECT_STREQ(Q_bilevel_format_to_string(4), "unknown");
}

TEST(ImageBilevel, RefusesBadInputWithTheirMessage) {
    Bytes gray8;
    {
        // No file in this test's table of texts can be a valid PNG, so a 2 x 2 grey one with 8
        // bits per pixel is made here. It is a sound file that the bilevel reader must still turn
        // down.
        Q_png_t *png = Q_png_create();
        Bytes px(4, 0x80);
        Q_png_set_image(png, 0, 8, 2, 2, px.data(), px.size());
        size_t n = 0;
        Owned f(Q_png_write(png, -1, &n));
        gray8.assign(f.get(), f.get() + n);
        Q_png_destroy(png);
    }
    // strlen leaves out the terminating NUL, which would otherwise count as a byte of image data.
    auto s = [](const char *t) { return Bytes(t, t + std::strlen(t)); };
    struct Case {
        const char *what;
        Bytes data;
        int format;
        const char *message;
    };
    // The two large sizes fail at different steps. 4294967295 still fits 32 bits, so the header
    // parses and the product is refused as too large; 4294967296 does not fit and the header
    // itself is refused. In the short case 16 x 2 pixels need 4 bytes and 3 are given.
    const Case cases[] = {
        {"PBM header", s("P4 x 2\n"), 1, "failed to parse PBM header"},
        {"PBM without the byte after the height", s("P4 8 1"), 1, "failed to parse PBM header"},
        {"PBM zero width", s("P4 0 2\n"), 1, "image was empty (zero width or height)"},
        {"PBM short", s("P4 16 2\nabc"), 1, "image dimensions in PBM header do not match file size"},
        {"PBM huge", s("P4 4294967295 4294967295\n"), 1, "image too large"},
        {"PBM width past 32 bits", s("P4 4294967296 1\n"), 1, "failed to parse PBM header"},
        {"grey PNG of 8 bits", gray8, 0,
         "PNG image had unsupported format - can only accept grayscale images with bit_depth = 1"},
        {"unknown", s("GIF89a"), 0, "unrecognized file format"},
    };
    for (const Case &c : cases) {
        Decoded d = decode(c.data, c.format);
        EXPECT_TRUE(d.bits.empty()) << c.what;
        // The message only has to occur somewhere in the error text, so the reader may put words
        // around it.
        EXPECT_NE(d.err.find(c.message), std::string::npos) << c.what << ": got \"" << d.err << "\"";
    }
    Bytes bits(2, 0xff);
    size_t n = 0;
    EXPECT_EQ(Q_bilevel_to_file(1, bits.data(), 1, 4, 4, nullptr, 0, &n), nullptr); // 16 px need 2 bytes
    EXPECT_EQ(Q_bilevel_to_file(1, bits.data(), 2, 0, 4, nullptr, 0, &n), nullptr);
    EXPECT_EQ(Q_bilevel_to_file(7, bits.data(), 2, 4, 4, nullptr, 0, &n), nullptr);
    Q_buf_t *b = Q_buf_create(0);
    Q_buf_add_str(b, "kept");
    // A failed write must leave what the caller already had in the buffer.
    EXPECT_FALSE(Q_bilevel_to_file_buf(b, 9, bits.data(), 2, 4, 4, nullptr, 0));
    EXPECT_STREQ(Q_buf_str(b), "kept");
    Q_buf_destroy(b);
    char err[256] = "";
    EXPECT_FALSE(Q_bilevel_change_format_buf(nullptr, nullptr, bits.data(), 2, 0, 0, false, err, sizeof err));
    EXPECT_STREQ(err, "invalid params passed to Q_bilevel_change_format_buf()");
    b = Q_buf_create(0);
    EXPECT_FALSE(Q_bilevel_change_format_buf(b, nullptr, "GIF89a", 6, 0, 0, false, err, sizeof err));
    // The conversion has its own wording for the bytes that the reader above calls "unrecognized
    // file format".
    EXPECT_STREQ(err, "unsupported image file format");
    Q_buf_destroy(b);
}

TEST(ImageBilevel, ConversionKeepsPixelsAndOptimiseNeverGrows) {
    // 120 is a multiple of 8, so the packed rows have no padding, 15 bytes each, and the bits can
    // go to the PNG writer below as they are. Another width would need its rows padded first.
    const uint32_t w = 120;
    const uint32_t h = 40;
    Bytes bits = make_bits(w, h, 8);
    Bytes pbm = encode(Q_BILEVEL_FORMAT_PBM, bits, w, h);
    char err[256] = "";
    size_t n = 0;
    // PBM -> PNG -> TIFF -> PBM.
    Bytes cur = pbm;
    // Each step reads the output of the one before, with source format 0 for detection, so a loss
    // in one format carries through to the end.
    for (int to : {Q_BILEVEL_FORMAT_PNG, Q_BILEVEL_FORMAT_TIFF, Q_BILEVEL_FORMAT_PBM}) {
        Owned p(Q_bilevel_change_format(cur.data(), cur.size(), 0, to, false, &n, err, sizeof err));
        ASSERT_TRUE(p) << err;
        cur.assign(p.get(), p.get() + n);
        EXPECT_EQ(Q_bilevel_autodetect_mem(cur.data(), cur.size()), to);
        EXPECT_EQ(decode(cur).bits, bits) << Q_bilevel_format_to_string(to);
    }
    // Byte equality can be asked for because PBM keeps no time or description that would differ
    // between two writings.
    EXPECT_EQ(cur, pbm);

    // PNGs written at several levels, and one of a plain white image, all
    // optimised: the result is never larger and shows the same pixels.
    Bytes white(bits.size(), 0);
    for (const Bytes *img : {&bits, &white}) {
        for (int level : {0, 1, 9, -1}) {
            Q_png_t *png = Q_png_create();
            Bytes inv(*img);
            for (auto &x : inv) {
                // Q_png_set_image takes grey samples, where 1 is white, while the bilevel bits use
                // 1 for black.
                x = static_cast<uint8_t>(~x);
            }
            ASSERT_TRUE(Q_png_set_image(png, 0, 1, w, h, inv.data(), inv.size()));
            Owned f(Q_png_write(png, level, &n));
            Q_png_destroy(png);
            Bytes in(f.get(), f.get() + n);
            Q_buf_t *b = Q_buf_create(0);
            bool same = false;
            ASSERT_TRUE(
                Q_bilevel_change_format_buf(b, &same, in.data(), in.size(), 0, 0, true, err, sizeof err))
                << err;
            // same means that no smaller file was found: the buffer stays empty and the caller
            // must go on using its input. Otherwise the new file is strictly smaller.
            if (same) {
                EXPECT_EQ(Q_buf_len(b), 0u);
            } else {
                EXPECT_LT(Q_buf_len(b), in.size()) << "level " << level;
                Bytes o(Q_buf_data(b), Q_buf_data(b) + Q_buf_len(b));
                EXPECT_EQ(decode(o).bits, *img);
            }
            Q_buf_destroy(b);
            // This form has no flag to say "unchanged", so it returns an image in either case, and
            // its size may equal that of the input.
            Owned o(Q_bilevel_change_format(in.data(), in.size(), 0, 0, true, &n, err, sizeof err));
            ASSERT_TRUE(o);
            EXPECT_LE(n, in.size()) << "level " << level;
        }
    }
}
