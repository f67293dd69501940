// TIFF files and fax group 4 coding, judged by libtiff's tools, netpbm and
// ImageMagick: what we write they must read to the same pixels, and what
// they write (one strip or many, either photometric value, either fill
// order) we must decode bit for bit.
#include "support/image_test_util.h"

#include <kestrix/kestrix.h>

#include <corlane/buf.h>
#include <corlane/common.h>
#include <corlane/event.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace testutil;

namespace {

// Takes the stride in bits, not bytes, and returns an empty result when the library gives none.
Bytes g4_encode(const Bytes &bits, size_t stride, uint32_t w, uint32_t h) {
    size_t n = 0;
    Owned p(Q_fax4_compress(bits.data(), stride, w, h, &n));
    return p ? Bytes(p.get(), p.get() + n) : Bytes{};
}

// Decodes a file into packed rows. An empty result means it was refused, with the reason in
// err_out; the three trailing outputs may be left null.
Bytes decode_file(const Bytes &f, uint32_t *w, uint32_t *h, std::string *err_out = nullptr,
                  std::string *desc = nullptr, int64_t *when = nullptr) {
    char err[256] = "";
    size_t n = 0;
    char *d = nullptr;
    Owned p(Q_bilevel_from_file(f.data(), f.size(), 0, w, h, &n, &d, when, err, sizeof err));
    if (err_out != nullptr) {
        *err_out = err;
    }
    if (desc != nullptr) {
        *desc = d != nullptr ? d : "";
    }
    // The description is allocated for the caller, so it is freed here, after desc has taken its
    // copy.
    Q_free(d);
    return p ? Bytes(p.get(), p.get() + n) : Bytes{};
}

// The encoding partner of decode_file; an empty result means that no file was made.
Bytes encode_file(int format, const Bytes &bits, uint32_t w, uint32_t h, const char *desc = nullptr,
                  int64_t when = 0) {
    size_t n = 0;
    Owned p(Q_bilevel_to_file(format, bits.data(), bits.size(), w, h, desc, when, &n));
    return p ? Bytes(p.get(), p.get() + n) : Bytes{};
}

struct Size {
    uint32_t w, h;
};

} // namespace

TEST(ImageFax4, RoundTripsEveryShapeBitForBit) {
    // Widths such as 13 and 401 make rows start inside a byte. 1728 is the usual fax width, and
    // 3000 is more than 2560, the longest run a single make-up code can express.
    const Size sizes[] = {{1, 1}, {8, 3}, {13, 17}, {400, 80}, {401, 31}, {1728, 12}, {3000, 5}};
    for (const Size &s : sizes) {
        for (unsigned seed = 0; seed < 4; ++seed) {
            Bytes bits = make_bits(s.w, s.h, seed);
            // The stride equals the width because the rows follow each other without padding.
            Bytes g4 = g4_encode(bits, s.w, s.w, s.h);
            ASSERT_FALSE(g4.empty());
            Owned back(Q_fax4_uncompress(g4.data(), g4.size(), s.w, s.h));
            ASSERT_TRUE(back) << s.w << "x" << s.h << " seed " << seed;
            EXPECT_EQ(Bytes(back.get(), back.get() + bits.size()), bits)
                << s.w << "x" << s.h << " seed " << seed;
        }
    }
    // Solid images: all white codes only pass/vertical modes, all black
    // starts every row with a zero-length white run.
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xff}}) {
        // 40 x 10 pixels fill 50 bytes exactly, so there are no spare bits at the end and the
        // whole buffer can be compared.
        Bytes bits(40 * 10 / 8, fill);
        Bytes g4 = g4_encode(bits, 40, 40, 10);
        Owned back(Q_fax4_uncompress(g4.data(), g4.size(), 40, 10));
        ASSERT_TRUE(back);
        EXPECT_EQ(Bytes(back.get(), back.get() + bits.size()), bits);
    }
}

TEST(ImageFax4, StrideIsSeparateFromWidthAndStreamEndsWithEofb) {
    // 21 pixels are two bytes and 5 bits, so in the packed form row 1 starts at bit 21, while in
    // the padded form it starts at byte 4.
    const uint32_t w = 21;
    const uint32_t h = 9;
    Bytes bits = make_bits(w, h, 3);
    // The same rows padded to 32 bits each, padding set to catch a reader
    // that looks past the width.
    const size_t stride = 32;
    Bytes padded(stride / 8 * h, 0);
    for (uint32_t y = 0; y < h; ++y) {
        // These are bits 21 to 31 of the row. They are set before the pixels, which are then added
        // with |= and leave them alone.
        padded[y * 4 + 2] = 0x07;
        padded[y * 4 + 3] = 0xff;
        for (uint32_t x = 0; x < w; ++x) {
            size_t i = size_t{y} * w + x;
            if ((bits[i >> 3] >> (7 - (i & 7))) & 1) {
                padded[y * 4 + x / 8] |= static_cast<uint8_t>(0x80u >> (x & 7));
            }
        }
    }
    Bytes a = g4_encode(bits, w, w, h);
    Bytes b = g4_encode(padded, stride, w, h);
    // Equal streams show that neither the stride nor the padding bits reach the coder's output.
    EXPECT_EQ(a, b);
    // EOFB is 000000000001 twice, then zero padding to a byte: the last 24
    // coded bits are 0x001001 at some bit offset.
    ASSERT_GE(a.size(), 3u);
    uint64_t tail = 0;
    // Gathers the last 8 bytes, or all of a shorter stream, with the final byte lowest.
    for (size_t i = a.size() >= 8 ? a.size() - 8 : 0; i < a.size(); ++i) {
        tail = tail << 8 | a[i];
    }
    // Drops the zero padding, up to the closing 1 of the EOFB, so the marker stands in the low 24
    // bits whatever its offset was.
    while ((tail & 1) == 0) {
        tail >>= 1;
    }
    EXPECT_EQ(tail & 0xffffff, 0x001001u);
}

TEST(ImageFax4, RefusesBrokenStreams) {
    Bytes bits = make_bits(64, 16, 1);
    // The stream is good and decodes as 64 x 16, so the refusals that follow come from the changed
    // size or length alone.
    Bytes g4 = g4_encode(bits, 64, 64, 16);
    // More rows than coded: the EOFB arrives too early.
    EXPECT_EQ(Q_fax4_uncompress(g4.data(), g4.size(), 64, 17), nullptr);
    // Cut short.
    EXPECT_EQ(Q_fax4_uncompress(g4.data(), g4.size() / 2, 64, 16), nullptr);
    // A narrower width makes the coded positions run past the row.
    EXPECT_EQ(Q_fax4_uncompress(g4.data(), g4.size(), 20, 16), nullptr);
    // Zero bits everywhere: no mode code starts with them.
    Bytes zeros(32, 0);
    EXPECT_EQ(Q_fax4_uncompress(zeros.data(), zeros.size(), 64, 2), nullptr);
    // An image larger than the cap is refused before any allocation.
    EXPECT_EQ(Q_fax4_uncompress(g4.data(), g4.size(), 0xffffffffu, 0xffffffffu), nullptr);
}

TEST(ImageTiff, OurFilesAreReadByLibtiffToTheSamePixels) {
    REQUIRE_TOOL("tiffinfo");
    REQUIRE_TOOL("tiffdump");
    REQUIRE_TOOL("tiffcp");
    REQUIRE_TOOL("convert");
    TempDir tmp;
    const Size sizes[] = {{400, 80}, {37, 23}, {1, 1}};
    for (const Size &s : sizes) {
        Bytes bits = make_bits(s.w, s.h, s.w);
        Bytes f = encode_file(Q_BILEVEL_FORMAT_TIFF, bits, s.w, s.h, "terminal 42", 1700000000);
        ASSERT_FALSE(f.empty());
        write_file(tmp / "ours.tif", f);
        std::string out;
        ASSERT_EQ(run("tiffinfo -D " + q(tmp / "ours.tif"), &out), 0) << out;
        // Without its first letter the word is found both as "Error" and as "error"; the next
        // check does the same for warnings.
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
        EXPECT_EQ(out.find("arning"), std::string::npos) << out;
        EXPECT_NE(out.find("CCITT Group 4"), std::string::npos) << out;
        EXPECT_NE(out.find("min-is-white"), std::string::npos) << out;
        // This is 1700000000 seconds after the epoch, written in UTC.
        EXPECT_NE(out.find("2023:11:14 22:13:20"), std::string::npos) << out;
        EXPECT_NE(out.find("terminal 42"), std::string::npos) << out;
        ASSERT_EQ(run("tiffdump " + q(tmp / "ours.tif"), &out), 0) << out;
        // Checks tag number, type and value together: the width is one LONG in tag 256.
        EXPECT_NE(out.find("ImageWidth (256) LONG (4) 1<" + std::to_string(s.w) + ">"), std::string::npos)
            << out;

        // libtiff decodes it (uncompressed copy), ImageMagick turns it into PBM.
        ASSERT_EQ(run("tiffcp -c none " + q(tmp / "ours.tif") + " " + q(tmp / "plain.tif"), &out), 0) << out;
        ASSERT_EQ(run("convert " + q(tmp / "plain.tif") + " " + q(tmp / "plain.pbm"), &out), 0) << out;
        uint32_t w = 0;
        uint32_t h = 0;
        Bytes got;
        ASSERT_TRUE(from_pbm(read_file(tmp / "plain.pbm"), &w, &h, &got));
        EXPECT_EQ(w, s.w);
        EXPECT_EQ(h, s.h);
        // The pixels have passed through our coder and libtiff's decoder, so a mistake that our
        // own coder and decoder share would show here.
        EXPECT_EQ(got, bits) << s.w << "x" << s.h;
    }
}

TEST(ImageTiff, FilesMadeByLibtiffAndNetpbmDecodeBitExactly) {
    REQUIRE_TOOL("pnmtotiff");
    REQUIRE_TOOL("tiffcp");
    REQUIRE_TOOL("convert");
    TempDir tmp;
    // 203 is no multiple of 8, and 61 no multiple of the strip heights 7, 5 and 4 used below, so
    // the last strip is shorter: 61 = 8 * 7 + 5.
    const uint32_t w = 203;
    const uint32_t h = 61;
    Bytes bits = make_bits(w, h, 7);
    write_file(tmp / "src.pbm", to_pbm(bits, w, h));
    struct Case {
        const char *name;
        std::string cmd;
    };
    const std::string src = q(tmp / "src.pbm");
    // The min-is-black files store the opposite polarity, yet must decode to the same bits, so the
    // reader has to invert them. Each command writes its TIFF to standard output, which the loop
    // redirects into x.tif.
    const Case cases[] = {
        {"netpbm one strip, min-is-white", "pnmtotiff -g4 -miniswhite " + src},
        {"netpbm strips of 7 rows, min-is-white", "pnmtotiff -g4 -miniswhite -rowsperstrip 7 " + src},
        {"netpbm one strip, min-is-black", "pnmtotiff -g4 -minisblack " + src},
        {"netpbm strips of 5 rows, min-is-black", "pnmtotiff -g4 -minisblack -rowsperstrip 5 " + src},
        {"ImageMagick", "convert " + src + " -compress Group4 tiff:-"},
    };
    for (const Case &c : cases) {
        std::string out;
        ASSERT_EQ(run(c.cmd + " > " + q(tmp / "x.tif")), 0) << c.name;
        uint32_t gw = 0;
        uint32_t gh = 0;
        std::string err;
        Bytes got = decode_file(read_file(tmp / "x.tif"), &gw, &gh, &err);
        ASSERT_FALSE(got.empty()) << c.name << ": " << err;
        EXPECT_EQ(gw, w);
        EXPECT_EQ(gh, h);
        EXPECT_EQ(got, bits) << c.name;
        // Read and written again by us, strips and all.
        {
            Bytes f = read_file(tmp / "x.tif");
            Q_tiff_t *t = Q_tiff_create();
            char e[256] = "";
            ASSERT_TRUE(Q_tiff_read(t, f.data(), f.size(), e, sizeof e)) << e;
            size_t n = 0;
            Owned again(Q_tiff_write(t, &n, e, sizeof e));
            // The written file does not depend on the Q_tiff_t, so that can go before the result
            // is looked at.
            Q_tiff_destroy(t);
            ASSERT_TRUE(again) << e;
            got = decode_file(Bytes(again.get(), again.get() + n), &gw, &gh, &err);
            EXPECT_EQ(got, bits) << c.name << " rewritten: " << err;
            write_file(tmp / "again.tif", again.get(), n);
            ASSERT_EQ(run("tiffinfo -D " + q(tmp / "again.tif") + " >/dev/null", &out), 0) << out;
            EXPECT_EQ(out.find("rror"), std::string::npos) << out;
        }
        // libtiff re-strips and re-encodes it: multi-strip, and with the
        // bits stored least significant first.
        ASSERT_EQ(run("tiffcp -c g4 -r 4 " + q(tmp / "x.tif") + " " + q(tmp / "y.tif"), &out), 0) << out;
        got = decode_file(read_file(tmp / "y.tif"), &gw, &gh, &err);
        EXPECT_EQ(got, bits) << c.name << " via tiffcp: " << err;
        // Here the bits of each byte are stored in reverse order, so the decoder must follow the
        // file's fill order before it reads any code.
        ASSERT_EQ(run("tiffcp -c g4 -f lsb2msb " + q(tmp / "x.tif") + " " + q(tmp / "z.tif"), &out), 0)
            << out;
        got = decode_file(read_file(tmp / "z.tif"), &gw, &gh, &err);
        EXPECT_EQ(got, bits) << c.name << " lsb2msb: " << err;
    }
}

TEST(ImageTiff, DeflatedImagesAreReadAndOptimisedToGroup4) {
    REQUIRE_TOOL("tiffcp");
    REQUIRE_TOOL("tiffinfo");
    TempDir tmp;
    const uint32_t w = 90;
    const uint32_t h = 33;
    Bytes bits = make_bits(w, h, 2);
    write_file(tmp / "g4.tif", encode_file(Q_BILEVEL_FORMAT_TIFF, bits, w, h));
    std::string out;
    // Strips of 8 rows divide 33 rows into four full strips and a last one of a single row.
    ASSERT_EQ(run("tiffcp -c zip -r 8 " + q(tmp / "g4.tif") + " " + q(tmp / "zip.tif"), &out), 0) << out;
    Bytes zipped = read_file(tmp / "zip.tif");
    uint32_t gw = 0;
    uint32_t gh = 0;
    std::string err;
    EXPECT_EQ(decode_file(zipped, &gw, &gh, &err), bits) << err;

    char e[256] = "";
    size_t n = 0;
    // The zipped file is turned into a new one, which the checks below require to be group 4 with
    // the same pixels.
    Owned opt(Q_bilevel_change_format(zipped.data(), zipped.size(), 0, 0, true, &n, e, sizeof e));
    ASSERT_TRUE(opt) << e;
    Bytes o(opt.get(), opt.get() + n);
    write_file(tmp / "opt.tif", o);
    ASSERT_EQ(run("tiffinfo -D " + q(tmp / "opt.tif"), &out), 0) << out;
    EXPECT_NE(out.find("CCITT Group 4"), std::string::npos) << out;
    EXPECT_EQ(decode_file(o, &gw, &gh, &err), bits) << err;

    // A header that claims one row more than the strips hold: the last
    // strip inflates short, and that is refused rather than padded.
    Q_tiff_t *t = Q_tiff_create();
    ASSERT_TRUE(Q_tiff_read(t, zipped.data(), zipped.size(), e, sizeof e)) << e;
    // Replaces the image height, tag 257. With 34 rows the last strip should hold 2 rows of 12
    // bytes, but it inflates to 12 bytes instead of 24.
    ASSERT_TRUE(Q_tiff_add_tag_uint(t, 0, 257, Q_TIFF_LONG, h + 1));
    size_t tn = 0;
    Owned taller(Q_tiff_write(t, &tn, e, sizeof e));
    Q_tiff_destroy(t);
    ASSERT_TRUE(taller);
    EXPECT_TRUE(decode_file(Bytes(taller.get(), taller.get() + tn), &gw, &gh, &err).empty());
    EXPECT_EQ(err, "DEFLATE uncompress failed");

    // Already group 4: nothing to do, the input comes back unchanged.
    Q_buf_t *b = Q_buf_create(0);
    bool same = false;
    Bytes g4 = read_file(tmp / "g4.tif");
    // Success has two forms here: with same set the buffer stays empty and the caller goes on
    // using its input, so same has to be looked at before the buffer.
    EXPECT_TRUE(Q_bilevel_change_format_buf(b, &same, g4.data(), g4.size(), 0, 0, true, e, sizeof e));
    EXPECT_TRUE(same);
    EXPECT_EQ(Q_buf_len(b), 0u);
    Q_buf_destroy(b);
}

TEST(ImageTiff, TagValuesOfFourBytesStandInlineAndLongerOnesSpill) {
    Q_tiff_t *t = Q_tiff_create();
    // An image without data is accepted as long as it has tags; the file then consists of the
    // directory and its values.
    ASSERT_EQ(Q_tiff_add_image(t, nullptr, 0), 0);
    ASSERT_TRUE(Q_tiff_add_tag_str(t, 0, 305, Q_TIFF_ASCII, "abc"));  // 4 bytes with the NUL
    ASSERT_TRUE(Q_tiff_add_tag_str(t, 0, 315, Q_TIFF_ASCII, "abcd")); // 5 bytes
    char err[256] = "";
    size_t n = 0;
    Owned f(Q_tiff_write(t, &n, err, sizeof err));
    ASSERT_TRUE(f) << err;
    const uint8_t *d = f.get();
    // The file may be in either byte order, so the first letter decides how u16 and u32 read the
    // fields.
    const bool big = d[0] == 'M';
    auto u16 = [&](size_t o) { return big ? d[o] << 8 | d[o + 1] : d[o + 1] << 8 | d[o]; };
    auto u32 = [&](size_t o) {
        return big ? uint32_t(d[o]) << 24 | d[o + 1] << 16 | d[o + 2] << 8 | d[o + 3]
                   : uint32_t(d[o + 3]) << 24 | d[o + 2] << 16 | d[o + 1] << 8 | d[o];
    };
    // The header keeps the offset of the first directory at byte 4; here the directory follows the
    // 8-byte header directly.
    ASSERT_EQ(u32(4), 8u);
    ASSERT_EQ(u16(8), 2);
    // Entry 1: tag 305, ASCII, count 4, the value itself in the entry.
    EXPECT_EQ(u16(10), 305);
    EXPECT_EQ(u32(14), 4u);
    // Compares 4 bytes so that the terminating NUL, which the count includes, is checked as well.
    EXPECT_EQ(std::memcmp(d + 18, "abc", 4), 0);
    // Entry 2: tag 315, count 5, an offset to the data area right after the
    // directory (8 + 2 + 24 + 4 = 38).
    EXPECT_EQ(u16(22), 315);
    // Entries are 12 bytes: tag, type, count and value at 0, 2, 4 and 8. The second starts at 10 +
    // 12 = 22, so its count is at 26 and its value at 30.
    EXPECT_EQ(u32(26), 5u);
    EXPECT_EQ(u32(30), 38u);
    EXPECT_EQ(u32(34), 0u); // last directory
    // 38 bytes up to the data area and 5 for "abcd" with its NUL: nothing is added after the last
    // value.
    ASSERT_EQ(n, 43u);
    EXPECT_EQ(std::memcmp(d + 38, "abcd", 5), 0);

    // And it reads back with the same values.
    Q_tiff_t *r = Q_tiff_create();
    ASSERT_TRUE(Q_tiff_read(r, f.get(), n, err, sizeof err)) << err;
    EXPECT_STREQ(Q_tiff_tag_get_str(Q_tiff_find_tag(r, 0, 305)), "abc");
    EXPECT_STREQ(Q_tiff_tag_get_str(Q_tiff_find_tag(r, 0, 315)), "abcd");
    Q_tiff_destroy(r);
    Q_tiff_destroy(t);
}

TEST(ImageTiff, TypedTagAccessChecksTypesWidthsAndIndexes) {
    Q_tiff_tag_t *s = Q_tiff_tag_create(Q_TIFF_SHORT);
    EXPECT_TRUE(Q_tiff_tag_append_uint(s, 65535));
    EXPECT_FALSE(Q_tiff_tag_append_uint(s, 65536)); // does not fit
    EXPECT_FALSE(Q_tiff_tag_append_int(s, 1));      // signed into unsigned type
    uint64_t u = 0;
    int64_t i = 0;
    EXPECT_TRUE(Q_tiff_tag_get_uint(s, 0, &u));
    EXPECT_EQ(u, 65535u);
    // Also shows that the two refused appends above added no value, since index 1 does not exist.
    EXPECT_FALSE(Q_tiff_tag_get_uint(s, 1, &u)); // past the count
    EXPECT_FALSE(Q_tiff_tag_get_int(s, 0, &i));  // wrong type
    EXPECT_EQ(Q_tiff_tag_num_vals(s), 1u);
    // A SHORT takes 2 bytes, so 3 bytes cannot be a whole number of values.
    EXPECT_FALSE(Q_tiff_tag_set_raw(s, "abc", 3)); // not a multiple of 2
    Q_tiff_tag_destroy(s);

    Q_tiff_tag_t *sb = Q_tiff_tag_create(Q_TIFF_SBYTE);
    EXPECT_TRUE(Q_tiff_tag_append_int(sb, -128));
    // SBYTE holds -128 to 127, so 128 is the first value too large.
    EXPECT_FALSE(Q_tiff_tag_append_int(sb, 128));
    EXPECT_TRUE(Q_tiff_tag_get_int(sb, 0, &i));
    EXPECT_EQ(i, -128);
    Q_tiff_tag_destroy(sb);

    Q_tiff_tag_t *r = Q_tiff_tag_create(Q_TIFF_SRATIONAL);
    EXPECT_TRUE(Q_tiff_tag_append_srational(r, -3, 7));
    int32_t num = 0;
    int32_t den = 0;
    EXPECT_TRUE(Q_tiff_tag_get_srational(r, 0, &num, &den));
    EXPECT_EQ(num, -3);
    EXPECT_EQ(den, 7);
    uint32_t un = 0;
    uint32_t ud = 0;
    // Signed and unsigned rationals are separate types and are not converted, not even when the
    // stored pair is asked for by a matching width.
    EXPECT_FALSE(Q_tiff_tag_get_rational(r, 0, &un, &ud));
    Q_tiff_tag_destroy(r);

    Q_tiff_tag_t *dbl = Q_tiff_tag_create(Q_TIFF_DOUBLE);
    EXPECT_TRUE(Q_tiff_tag_append_double(dbl, 2.5));
    // The append must match the tag's type exactly, even though a double could hold the float
    // without loss.
    EXPECT_FALSE(Q_tiff_tag_append_float(dbl, 1.0f));
    double dv = 0;
    EXPECT_TRUE(Q_tiff_tag_get_double(dbl, 0, &dv));
    EXPECT_EQ(dv, 2.5);
    Q_tiff_tag_destroy(dbl);

    // TIFF's basic types are numbered 1 to 12, so 0 and 13 are the nearest numbers outside.
    EXPECT_EQ(Q_tiff_tag_create(0), nullptr);
    EXPECT_EQ(Q_tiff_tag_create(13), nullptr);
    Q_tiff_t *t = Q_tiff_create();
    EXPECT_FALSE(Q_tiff_add_tag_uint(t, 0, 256, Q_TIFF_LONG, 1)); // no image yet
    ASSERT_EQ(Q_tiff_add_image(t, "x", 1), 0);
    EXPECT_FALSE(Q_tiff_add_tag_uint(t, 0, 256, 0, 1)); // type of length 0
    EXPECT_TRUE(Q_tiff_add_tag_uint(t, 0, 256, Q_TIFF_LONG, 1));
    EXPECT_TRUE(Q_tiff_add_tag_uint(t, 0, 256, Q_TIFF_SHORT, 2)); // replaces
    // The second add replaced the type along with the value; the tag has not become a list of two.
    EXPECT_EQ(Q_tiff_tag_type(Q_tiff_find_tag(t, 0, 256)), unsigned{Q_TIFF_SHORT});
    Q_tiff_destroy(t);
}

// Uses our writer and reader alone, so no outside tool is needed to check that pixels, text and
// time survive together.
TEST(ImageTiff, RoundTripKeepsBitsDescriptionAndTime) {
    const uint32_t w = 123;
    const uint32_t h = 45;
    Bytes bits = make_bits(w, h, 9);
    Bytes f = encode_file(Q_BILEVEL_FORMAT_TIFF, bits, w, h, "Ingenico iSC250", 1234567890);
    uint32_t gw = 0;
    uint32_t gh = 0;
    std::string err;
    std::string desc;
    int64_t when = 0;
    EXPECT_EQ(decode_file(f, &gw, &gh, &err, &desc, &when), bits) << err;
    EXPECT_EQ(desc, "Ingenico iSC250");
    EXPECT_EQ(when, 1234567890);
}

TEST(ImageTiff, RefusesBadFilesWithTheirMessage) {
    Bytes good = encode_file(Q_BILEVEL_FORMAT_TIFF, make_bits(16, 4, 1), 16, 4);
    ASSERT_FALSE(good.empty());
    // The cases patch the file in place, so put32, put16 and entry_of must follow the byte order
    // it was written in.
    const bool le = good[0] == 'I';
    auto put32 = [&](Bytes &b, size_t o, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            // In a big-endian file the lowest byte goes to the highest address, so i = 0 is stored
            // at o + 3.
            b[o + (le ? i : 3 - i)] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    auto put16 = [&](Bytes &b, size_t o, uint16_t v) {
        b[o + (le ? 0 : 1)] = static_cast<uint8_t>(v);
        b[o + (le ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
    };
    // Directory entries follow the 8-byte header and the 2-byte count; in
    // tag order: 256, 257, 259, 262, 270?, 273, 279, 282, 283, 306.
    auto entry_of = [&](const Bytes &b, uint16_t tag) -> size_t {
        size_t count = le ? b[8] | b[9] << 8 : b[8] << 8 | b[9];
        for (size_t i = 0; i < count; ++i) {
            size_t o = 10 + 12 * i;
            uint16_t t = le ? b[o] | b[o + 1] << 8 : b[o] << 8 | b[o + 1];
            if (t == tag) {
                return o;
            }
        }
        return 0;
    };
    struct Case {
        const char *what;
        std::function<void(Bytes &)> mutate;
        const char *message;
    };
    // An entry's value is at its offset + 8. Renaming 279 to 280 or 256 to 254 makes a tag missing
    // while the number of entries and their ascending order stay as they were. The cut at 30 falls
    // inside the second entry, which covers bytes 22 to 33.
    const Case cases[] = {
        {"bad magic", [](Bytes &b) { b[2] = 43; }, "unrecognized file format"},
        {"directory past the end", [&](Bytes &b) { put32(b, 4, static_cast<uint32_t>(b.size() + 10)); },
         "directory offset ("},
        {"directory loops to itself",
         [&](Bytes &b) {
             size_t count = le ? b[8] | b[9] << 8 : b[8] << 8 | b[9];
             // The offset of the next directory follows the last entry. 8 is where this directory
             // itself starts, so following it would not end.
             put32(b, 10 + 12 * count, 8);
         },
         "loops back"},
        {"truncated inside the directory", [](Bytes &b) { b.resize(30); },
         "file ended prematurely while parsing image tags"},
        {"strip past the end", [&](Bytes &b) { put32(b, entry_of(b, 279) + 8, 100000); },
         "file ended prematurely while parsing image strip"},
        {"strip offsets without counts", [&](Bytes &b) { put16(b, entry_of(b, 279), 280); },
         "StripByteCounts is missing"},
        {"width missing", [&](Bytes &b) { put16(b, entry_of(b, 256), 254); },
         "TIFF ImageWidth tag was missing"},
        {"zero height", [&](Bytes &b) { put32(b, entry_of(b, 257) + 8, 0); },
         "TIFF image was empty (zero width or height)"},
        {"dimensions past the cap",
         [&](Bytes &b) {
             // 65536 x 65536 is 2^32 pixels, though the file holds data for 16 x 4; the refusal
             // has to come from the claimed size.
             put32(b, entry_of(b, 256) + 8, 0x10000);
             put32(b, entry_of(b, 257) + 8, 0x10000);
         },
         "image too large"},
        {"unsupported compression", [&](Bytes &b) { put16(b, entry_of(b, 259) + 8, 5); },
         "image uses unsupported TIFF compression method: 5"},
        {"photometric 2", [&](Bytes &b) { put16(b, entry_of(b, 262) + 8, 2); },
         "unsupported TIFF PhotometricInterpretation: 2"},
        {"corrupt group 4 data",
         [&](Bytes &b) {
             size_t o = entry_of(b, 273);
             // The entry's value is the position of the strip data, read in the file's byte order.
             uint32_t off = le ? b[o + 8] | b[o + 9] << 8 | b[o + 10] << 16 | uint32_t(b[o + 11]) << 24
                               : uint32_t(b[o + 8]) << 24 | b[o + 9] << 16 | b[o + 10] << 8 | b[o + 11];
             // Sixteen zero bits at the start match no group 4 mode code, so decoding fails at the
             // first row.
             std::memset(b.data() + off, 0, 2);
         },
         "Fax4 uncompress failed"},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, so the changes do not add up.
        Bytes b = good;
        c.mutate(b);
        uint32_t w = 0;
        uint32_t h = 0;
        std::string err;
        EXPECT_TRUE(decode_file(b, &w, &h, &err).empty()) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": got \"" << err << "\"";
    }
    char err[256] = "";
    Q_tiff_t *t = Q_tiff_create();
    EXPECT_FALSE(Q_tiff_read(t, nullptr, 0, err, sizeof err));
    EXPECT_STREQ(err, "no image data provided");
    // A big-endian header whose directory offset, 8, is already the end of the data.
    EXPECT_FALSE(Q_tiff_read(t, "MM\0\x2b\0\0\0\x08", 8, err, sizeof err));
    EXPECT_STREQ(err, "invalid TIFF header");
    Q_buf_t *b = Q_buf_create(0);
    Q_buf_add(b, "keep", 4);
    EXPECT_FALSE(Q_tiff_write_buf(t, b, err, sizeof err));
    EXPECT_STREQ(err, "can't output TIFF file, no images were added");
    // An image with neither data nor tags can be added but not written; the message gives its
    // index.
    ASSERT_EQ(Q_tiff_add_image(t, nullptr, 0), 0);
    EXPECT_FALSE(Q_tiff_write_buf(t, b, err, sizeof err));
    EXPECT_STREQ(err, "can't output image 0: no image data or metadata provided");
    // Both failed writes left the earlier content of the buffer as it was.
    EXPECT_EQ(Q_buf_len(b), 4u);
    Q_buf_destroy(b);
    Q_tiff_destroy(t);
}

// Directories whose strips all point at the same bytes: each image alone is
// no larger than the file, together they would be many times its size.
TEST(ImageTiff, ImagesSharingTheirStripsCannotMultiplyTheFile) {
    // A directory takes 30 bytes, so the data starts at 8 + 64 * 30 = 1928 and the file has 67464
    // bytes. Copied once per directory, the 64 KiB of data would grow to 4 MiB.
    const uint32_t dirs = 64;
    const uint32_t data_len = 64 * 1024;
    const uint32_t dir_len = 2 + 2 * 12 + 4;
    const uint32_t data_at = 8 + dirs * dir_len;
    Bytes f;
    // Low byte first, to match the "II" header written below.
    auto put16 = [&](uint16_t v) {
        f.push_back(static_cast<uint8_t>(v));
        f.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(static_cast<uint16_t>(v));
        put16(static_cast<uint16_t>(v >> 16));
    };
    f = {'I', 'I', 42, 0};
    put32(8);
    for (uint32_t d = 0; d < dirs; ++d) {
        put16(2);
        // Tag 273 holds the strip's offset and 279 its byte count; both are the same in all
        // directories, and they stand in ascending order.
        for (uint16_t tag : {273, 279}) {
            put16(tag);
            put16(Q_TIFF_LONG);
            put32(1);
            put32(tag == 273 ? data_at : data_len);
        }
        // Links to the directory that follows, the first one to 8 + 30 = 38; the last holds 0,
        // which ends the chain.
        put32(d + 1 < dirs ? 8 + (d + 1) * dir_len : 0);
    }
    // data_at was computed before anything was written, so this confirms that the directories
    // really end there.
    ASSERT_EQ(f.size(), data_at);
    f.resize(data_at + data_len, 0x55);

    char err[256] = "";
    Q_tiff_t *t = Q_tiff_create();
    // The result is kept and checked later, so that the images held after the refusal can be added
    // up first.
    bool read = Q_tiff_read(t, f.data(), f.size(), err, sizeof err);
    size_t total = 0;
    for (size_t i = 0; i < Q_tiff_num_images(t); ++i) {
        size_t len = 0;
        Q_tiff_get_image(t, i, &len);
        total += len;
    }
    Q_tiff_destroy(t);
    EXPECT_FALSE(read);
    // The refusal must come before the copies together exceed the file, not after they have all
    // been made.
    EXPECT_LE(total, f.size());
    EXPECT_STREQ(err, "error parsing image: strips are larger than the file");
}

TEST(ImageTiff, HelpersTurnBitStringsIntoTiffAndBack) {
    const uint32_t w = 50;
    const uint32_t h = 20;
    Bytes bits = make_bits(w, h, 4);
    uint8_t *img = nullptr;
    size_t len = 0;
    // The length is given in bits: 50 x 20 = 1000, held in 125 bytes.
    ASSERT_TRUE(QD_helper_bitstring_to_tiffimage(bits.data(), size_t{w} * h, w, h, "ordanel", &img, &len));
    uint32_t gw = 0;
    uint32_t gh = 0;
    size_t bitlen = 0;
    Owned back(QD_helper_tiffimage_to_bitstring(img, len, &gw, &gh, &bitlen));
    ASSERT_TRUE(back);
    EXPECT_EQ(gw, w);
    EXPECT_EQ(gh, h);
    EXPECT_EQ(bitlen, size_t{w} * h);
    EXPECT_EQ(Bytes(back.get(), back.get() + bits.size()), bits);
    Q_free(img);
    // The bit count must equal width times height, so 999 bits for 1000 pixels are refused.
    EXPECT_FALSE(QD_helper_bitstring_to_tiffimage(bits.data(), size_t{w} * h - 1, w, h, nullptr, &img, &len));
    // The plain pixels have no TIFF header, so they are not taken for an image.
    EXPECT_EQ(QD_helper_tiffimage_to_bitstring(bits.data(), bits.size(), &gw, &gh, &bitlen), nullptr);
}

// A driver that gives no description of its own gets the program the library
// serves written into the image; its own description wins.
TEST(ImageTiff, HelperWithoutDescriptionNamesTheOpenByProgram) {
    const uint32_t w = 16;
    const uint32_t h = 4;
    Bytes bits = make_bits(w, h, 2);
    Q_event_t *loop = Q_event_create(0);
    ASSERT_TRUE(QD_init(loop, "ordanel 9.9"));
    auto description_of = [&](const char *given) {
        uint8_t *img = nullptr;
        size_t len = 0;
        // Each stage that can fail leaves its own text, so a failed comparison shows how far the
        // image got.
        std::string got = "<no image>";
        if (QD_helper_bitstring_to_tiffimage(bits.data(), size_t{w} * h, w, h, given, &img, &len)) {
            uint32_t gw = 0;
            uint32_t gh = 0;
            size_t n = 0;
            char *desc = nullptr;
            Owned back(Q_bilevel_from_file(img, len, Q_BILEVEL_FORMAT_TIFF, &gw, &gh, &n, &desc, nullptr,
                                           nullptr, 0));
            got = back ? (desc != nullptr ? desc : "<none>") : "<unreadable>";
            Q_free(desc);
        }
        // The helper gives the image to the caller, so it is released once the description has
        // been copied into got.
        Q_free(img);
        return got;
    };
    EXPECT_EQ(description_of(nullptr), "ordanel 9.9");
    EXPECT_EQ(description_of("a driver's own"), "a driver's own");
    // The library was given the loop in QD_init, so it is shut down before the loop is destroyed.
    QD_deinit();
    Q_event_destroy(loop);
}

TEST(ImageTiff, OurGroup4CodingIsByteForByteLibtiffs) {
    REQUIRE_TOOL("tiffcp");
    TempDir tmp;
    const Size sizes[] = {{400, 80}, {203, 61}, {1728, 20}};
    for (const Size &s : sizes) {
        Bytes bits = make_bits(s.w, s.h, s.h);
        write_file(tmp / "ours.tif", encode_file(Q_BILEVEL_FORMAT_TIFF, bits, s.w, s.h));
        std::string out;
        // Setting the rows per strip to the full height keeps the copy in one strip. Group 4
        // coding starts afresh in each strip, so several strips would give different bytes.
        ASSERT_EQ(run("tiffcp -c g4 -r " + std::to_string(s.h) + " " + q(tmp / "ours.tif") + " " +
                          q(tmp / "lib.tif"),
                      &out),
                  0)
            << out;
        // Returns the coded data of the first image, copied while the Q_tiff_t still exists, or
        // nothing if the file cannot be read.
        auto strip = [](const Bytes &f) {
            Q_tiff_t *t = Q_tiff_create();
            Bytes data;
            size_t n = 0;
            if (Q_tiff_read(t, f.data(), f.size(), nullptr, 0)) {
                const uint8_t *p = Q_tiff_get_image(t, 0, &n);
                if (p != nullptr) {
                    data.assign(p, p + n);
                }
            }
            Q_tiff_destroy(t);
            return data;
        };
        Bytes ours = strip(read_file(tmp / "ours.tif"));
        // Two unreadable files would both give empty data and compare equal, so this is ruled out
        // first.
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(ours, strip(read_file(tmp / "lib.tif"))) << s.w << "x" << s.h;
    }
}
