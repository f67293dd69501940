// PNG files of every grey and colour mode, judged by pngcheck and
// ImageMagick both ways: our files pass pngcheck and ImageMagick reads the
// same samples from them; files ImageMagick writes in every mode read back
// to the samples it was given.
#include "support/image_test_util.h"

#include <kestrix/kestrix.h>

#include <corlane/buf.h>
#include <corlane/common.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace testutil;

namespace {

// One colour mode under test. ct is PNG's colour type (0 grey, 2 RGB, 4 grey with alpha, 6 RGBA)
// and depth is the bits of one sample, not of a pixel, so {6, 16} takes 64 bits a pixel.
struct Mode {
    int ct;
    int depth;
    const char *im; // ImageMagick's raw format of the same samples
};

// Palette (colour type 3) is left out because the library refuses it, as
// RefusesBadFilesWithTheirMessage checks. Depths below 8 appear with grey only, since PNG does not
// allow them for types 2, 4 and 6.
const Mode kModes[] = {{0, 1, "gray"},   {0, 2, "gray"}, {0, 4, "gray"}, {0, 8, "gray"},
                       {0, 16, "gray"},  {2, 8, "rgb"},  {2, 16, "rgb"}, {4, 8, "graya"},
                       {4, 16, "graya"}, {6, 8, "rgba"}, {6, 16, "rgba"}};

// Samples of a mode as values 0 .. 2^depth - 1, a smooth part (so the
// filters have something to predict) and a random part.
std::vector<uint32_t> make_samples(const Mode &m, uint32_t w, uint32_t h, unsigned seed) {
    // The caller's seed fixes the sequence, so a mode gets the same samples on each run and a
    // failure can be repeated.
    std::mt19937 rng(seed);
    unsigned spp = Q_png_num_samples(m.ct);
    uint32_t max = (1u << m.depth) - 1;
    std::vector<uint32_t> s(size_t{w} * h * spp);
    for (size_t i = 0; i < s.size(); ++i) {
        // Samples are interleaved by pixel: with spp 3 and w 37, sample 115 is channel 1 of pixel
        // 38, which is x 1, y 1.
        size_t px = i / spp;
        uint32_t x = static_cast<uint32_t>(px % w);
        uint32_t y = static_cast<uint32_t>(px / w);
        // Rows 0, 3, 6 and so on are random, the others a ramp with channels 50 apart. For x 1, y
        // 1, channel 1 the ramp gives 7 + 3 + 50 = 60; the mask keeps it in range, so at depth 4
        // it becomes 12.
        s[i] = y % 3 == 0 ? rng() & max : ((x * 7 + y * 3 + static_cast<uint32_t>(i % spp) * 50) & max);
    }
    return s;
}

// Packs samples at the mode's depth, rows without padding between them.
Bytes pack(const std::vector<uint32_t> &s, int depth) {
    // Rounds up to whole bytes: 37 x 11 grey samples of 1 bit are 407 bits, so 51 bytes with one
    // unused bit that stays 0.
    Bytes out((s.size() * static_cast<size_t>(depth) + 7) / 8, 0);
    size_t bit = 0;
    for (uint32_t v : s) {
        // Bits go out most significant first and the position runs on from sample to sample. That
        // makes a 16-bit sample big-endian, and the second row of a 37-pixel 1-bit image starts at
        // bit 37, inside byte 4.
        for (int b = depth - 1; b >= 0; --b, ++bit) {
            if ((v >> b) & 1) {
                out[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
            }
        }
    }
    return out;
}

// The reverse of pack. It reads count * depth bits and has no buffer length to check against, so
// the caller must make sure beforehand that p holds that many.
std::vector<uint32_t> unpack(const uint8_t *p, size_t count, int depth) {
    std::vector<uint32_t> s(count);
    size_t bit = 0;
    for (auto &v : s) {
        v = 0;
        for (int b = 0; b < depth; ++b, ++bit) {
            v = v << 1 | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
        }
    }
    return s;
}

// Samples as ImageMagick's raw 16-bit big-endian form.
Bytes to_raw16(const std::vector<uint32_t> &s, int depth) {
    // The division leaves no remainder at the depths used here: the scale is 65535, 21845, 4369,
    // 257 and 1 for 1, 2, 4, 8 and 16 bits. The largest sample therefore becomes exactly 65535,
    // and a 2-bit sample of 2 becomes 43690 (0xaaaa).
    uint32_t scale = 65535 / ((1u << depth) - 1);
    Bytes out;
    for (uint32_t v : s) {
        uint32_t x = v * scale;
        out.push_back(static_cast<uint8_t>(x >> 8));
        out.push_back(static_cast<uint8_t>(x));
    }
    return out;
}

// An empty result stands for a failed write. The bytes are copied out of the library's buffer, so
// the caller may destroy png right after the call.
Bytes write_png(Q_png_t *png, int level = -1) {
    size_t n = 0;
    Owned p(Q_png_write(png, level, &n));
    return p ? Bytes(p.get(), p.get() + n) : Bytes{};
}

// The chunk types of a PNG file in order.
std::vector<std::string> chunk_types(const Bytes &f) {
    std::vector<std::string> out;
    // The first chunk follows the 8-byte PNG signature.
    size_t pos = 8;
    while (pos + 8 <= f.size()) {
        uint32_t len = uint32_t(f[pos]) << 24 | f[pos + 1] << 16 | f[pos + 2] << 8 | f[pos + 3];
        out.emplace_back(reinterpret_cast<const char *>(&f[pos + 4]), 4);
        // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, and the length counts
        // the data alone. From IHDR at 8 with its 13 data bytes the next chunk is at 8 + 12 + 13 =
        // 33.
        pos += 12 + len;
    }
    return out;
}

} // namespace

TEST(ImagePng, OurFilesOfEveryModePassPngcheckAndImageMagickReadsTheSamples) {
    REQUIRE_TOOL("pngcheck");
    REQUIRE_TOOL("convert");
    TempDir tmp;
    // With 37 pixels a row at depth 1, 2 or 4 ends inside a byte. The samples are handed over
    // without gaps while PNG starts each row on a byte, so the library has to realign the rows.
    const uint32_t w = 37;
    const uint32_t h = 11;
    for (const Mode &m : kModes) {
        std::string name = std::to_string(m.ct) + "/" + std::to_string(m.depth);
        auto samples = make_samples(m, w, h, static_cast<unsigned>(m.ct * 100 + m.depth));
        Bytes packed = pack(samples, m.depth);
        Q_png_t *png = Q_png_create();
        ASSERT_TRUE(Q_png_set_image(png, m.ct, m.depth, w, h, packed.data(), packed.size())) << name;
        // The three texts are a short ASCII one, a long one and one outside ASCII, so pngcheck
        // sees the tEXt, zTXt and iTXt chunks in the file of each mode.
        ASSERT_TRUE(Q_png_set_text(png, "Source", "ordanel test"));
        ASSERT_TRUE(Q_png_set_text(png, "Comment", std::string(2000, 'c').c_str()));
        ASSERT_TRUE(Q_png_set_text(png, "Author", "J\xc3\xb6rg"));
        Bytes f = write_png(png);
        Q_png_destroy(png);
        ASSERT_FALSE(f.empty()) << name;
        write_file(tmp / "ours.png", f);
        std::string out;
        EXPECT_EQ(run("pngcheck -v " + q(tmp / "ours.png"), &out), 0) << name << "\n" << out;
        EXPECT_NE(out.find("No errors detected"), std::string::npos) << name << "\n" << out;
        // The samples are asked for as headerless 16-bit values whatever the mode, so one
        // comparison with to_raw16 serves every depth.
        ASSERT_EQ(run("convert " + q(tmp / "ours.png") + " -endian MSB -depth 16 " + m.im + ":" +
                          q(tmp / "ours.raw"),
                      &out),
                  0)
            << out;
        EXPECT_EQ(read_file(tmp / "ours.raw"), to_raw16(samples, m.depth)) << name;
    }
}

TEST(ImagePng, ImageMagickFilesOfEveryModeReadBack) {
    REQUIRE_TOOL("convert");
    TempDir tmp;
    const uint32_t w = 29;
    const uint32_t h = 13;
    for (const Mode &m : kModes) {
        std::string name = std::to_string(m.ct) + "/" + std::to_string(m.depth);
        auto samples = make_samples(m, w, h, static_cast<unsigned>(m.ct * 7 + m.depth));
        write_file(tmp / "in.raw", to_raw16(samples, m.depth));
        // Raw input has no header, so size, byte order and depth must be given here. The two png:
        // settings pin the mode of the output; left to itself, ImageMagick may choose a smaller
        // one that holds the same samples.
        std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                          " -endian MSB -depth 16 " + m.im + ":" + q(tmp / "in.raw") +
                          " -define png:bit-depth=" + std::to_string(m.depth) +
                          " -define png:color-type=" + std::to_string(m.ct) + " " + q(tmp / "im.png");
        std::string out;
        ASSERT_EQ(run(cmd, &out), 0) << out;
        Bytes f = read_file(tmp / "im.png");
        Q_png_t *png = Q_png_create();
        char err[256] = "";
        ASSERT_TRUE(Q_png_read(png, f.data(), f.size(), err, sizeof err)) << name << ": " << err;
        int ct = -1;
        int depth = -1;
        uint32_t gw = 0;
        uint32_t gh = 0;
        size_t len = 0;
        Owned img(Q_png_get_image(png, &ct, &depth, &gw, &gh, &len, err, sizeof err));
        ASSERT_TRUE(img) << name << ": " << err;
        EXPECT_EQ(ct, m.ct) << name;
        EXPECT_EQ(depth, m.depth) << name;
        EXPECT_EQ(gw, w);
        EXPECT_EQ(gh, h);
        // Asserted, not just expected, because unpack then reads that many bits unchecked. The 29
        // x 13 = 377 pixels take 48 bytes as 1-bit grey and 3016 as 16-bit RGBA.
        ASSERT_EQ(len, (samples.size() * static_cast<size_t>(m.depth) + 7) / 8) << name;
        EXPECT_EQ(unpack(img.get(), samples.size(), m.depth), samples) << name;
        Q_png_destroy(png);
    }
}

TEST(ImagePng, TextsAreWrittenByLengthAndCharacterSetAndReadBack) {
    struct Case {
        std::string key;
        std::string text;
        const char *chunk;
    };
    // The first two rows sit on either side of the limit: 1023 bytes stay plain and 1024 are
    // compressed. The others show that a character outside ASCII, in the text or in the key, leads
    // to iTXt whatever the length.
    const Case cases[] = {
        {"Comment", std::string(1023, 'a'), "tEXt"},
        {"Comment", std::string(1024, 'a'), "zTXt"},
        {"Title", "Sch\xc3\xb6n", "iTXt"},
        {"Title", std::string(1024, 'b') + "\xc3\xa9", "iTXt"},
        {"Caf\xc3\xa9", "plain", "iTXt"},
    };
    Bytes one = {0x00};
    for (const Case &c : cases) {
        Q_png_t *png = Q_png_create();
        ASSERT_TRUE(Q_png_set_image(png, 0, 1, 1, 1, one.data(), 1));
        ASSERT_TRUE(Q_png_set_text(png, c.key.c_str(), c.text.c_str()));
        Bytes f = write_png(png);
        Q_png_destroy(png);
        auto types = chunk_types(f);
        // The whole list is compared, so an extra, missing or misplaced chunk fails too. tIME
        // comes from the library without being asked for.
        std::vector<std::string> want = {"IHDR", c.chunk, "tIME", "IDAT", "IEND"};
        EXPECT_EQ(types, want) << c.key << " " << c.text.size();
        Q_png_t *back = Q_png_create();
        char err[256] = "";
        ASSERT_TRUE(Q_png_read(back, f.data(), f.size(), err, sizeof err)) << err;
        // Must stop the test on null, since the next line builds a std::string from this pointer.
        ASSERT_NE(Q_png_get_text(back, c.key.c_str()), nullptr);
        EXPECT_EQ(std::string(Q_png_get_text(back, c.key.c_str())), c.text);
        Q_png_destroy(back);
    }
    Q_png_t *png = Q_png_create();
    // A key has 1 to 79 bytes, PNG's own limit for keywords. The text has to be UTF-8, in which
    // the bytes 0xff and 0xfe cannot occur, and a null text removes the entry.
    EXPECT_FALSE(Q_png_set_text(png, "", "x"));
    EXPECT_FALSE(Q_png_set_text(png, std::string(80, 'k').c_str(), "x"));
    EXPECT_TRUE(Q_png_set_text(png, std::string(79, 'k').c_str(), "x"));
    EXPECT_FALSE(Q_png_set_text(png, "Bad", "\xff\xfe"));
    EXPECT_TRUE(Q_png_set_text(png, "Gone", "x"));
    EXPECT_TRUE(Q_png_set_text(png, "Gone", nullptr));
    EXPECT_EQ(Q_png_get_text(png, "Gone"), nullptr);
    Q_png_destroy(png);
}

TEST(ImagePng, RefusesBadFilesWithTheirMessage) {
    Q_png_t *png = Q_png_create();
    Bytes px(4 * 3, 0x5a);
    ASSERT_TRUE(Q_png_set_image(png, 0, 8, 4, 3, px.data(), px.size()));
    Bytes good = write_png(png);
    Q_png_destroy(png);
    ASSERT_FALSE(good.empty());
    // Recomputes the CRC of the chunk whose length field is at chunk_at. Without it a changed file
    // would be refused for its checksum, and the check a case is aimed at would not be reached.
    auto fix_crc = [](Bytes &b, size_t chunk_at) {
        uint32_t len =
            uint32_t(b[chunk_at]) << 24 | b[chunk_at + 1] << 16 | b[chunk_at + 2] << 8 | b[chunk_at + 3];
        // CRC-32 of type and data, computed here independently.
        uint32_t c = 0xffffffffu;
        for (size_t i = chunk_at + 4; i < chunk_at + 8 + len; ++i) {
            c ^= b[i];
            for (int k = 0; k < 8; ++k) {
                // 0 - (c & 1) is all ones when the low bit is set and 0 otherwise, so the
                // polynomial is applied without a branch.
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
            }
        }
        c ^= 0xffffffffu;
        size_t at = chunk_at + 8 + len;
        b[at] = static_cast<uint8_t>(c >> 24);
        b[at + 1] = static_cast<uint8_t>(c >> 16);
        b[at + 2] = static_cast<uint8_t>(c >> 8);
        b[at + 3] = static_cast<uint8_t>(c);
    };
    // Makes a mutation that sets one byte of the IHDR data, which starts at 16 after signature,
    // length and type. Fields 0 to 3 are the width, 4 to 7 the height, 8 the depth, 9 the colour
    // type, then compression, filter and interlace. The inner lambda copies field and v because it
    // outlives this call.
    auto ihdr = [&](size_t field, uint8_t v) {
        return [=](Bytes &b) {
            b[16 + field] = v;
            fix_crc(b, 8);
        };
    };
    struct Case {
        const char *what;
        std::function<void(Bytes &)> mutate;
        const char *message;
    };
    // IHDR ends at 33, so a cut at 35 leaves two bytes of the next length and a cut at 40 ends
    // inside the next chunk's type. The CRC case changes byte 20 and leaves the checksum stale on
    // purpose. The huge length is 0x8000000d, just past 2147483647.
    const Case cases[] = {
        {"no signature", [](Bytes &b) { b[1] = 'X'; }, "error reading PNG header (may not be a PNG file)"},
        {"bad CRC", [](Bytes &b) { b[20] ^= 1; }, "chunk checksum (CRC32) failure"},
        {"cut in a length", [](Bytes &b) { b.resize(35); },
         "error reading chunk length, file ended prematurely"},
        {"cut in a chunk", [](Bytes &b) { b.resize(40); },
         "error reading chunk contents, file ended prematurely"},
        {"huge length", [](Bytes &b) { b[8] = 0x80; }, "chunk length exceeds max (2147483647)"},
        {"IHDR not first",
         [&](Bytes &b) {
             b[12] = 'I';
             b[13] = 'H';
             b[14] = 'D';
             b[15] = 'X';
             fix_crc(b, 8);
         },
         "PNG file invalid, doesn't start with IHDR chunk"},
        {"palette", ihdr(9, 3), "unsupported PNG color mode: PALETTE"},
        {"colour type 5", ihdr(9, 5), "unknown PNG color mode: 5"},
        {"compression 1", ihdr(10, 1), "unknown compression mode: 1"},
        {"filter method 1", ihdr(11, 1), "unknown filter mode: 1"},
        {"interlaced", ihdr(12, 1), "interlaced PNG's are not supported: 1"},
        {"wider than the data", ihdr(3, 5), "stored image data does not match settings in IHDR chunk"},
        {"width past the cap", ihdr(0, 0x7f), "out of range"},
        // 12 000 000 RGBA pixels of 16 bits (96 MB) promised by a few bytes:
        // refused before the buffer is made.
        {"more than deflate can give",
         [&](Bytes &b) {
             // The low byte keeps its 4, so the width is 0x3d0904 = 4000004. Times 3 rows and 8
             // bytes a pixel, that is 96000096 bytes.
             b[16 + 1] = 0x3d;
             b[16 + 2] = 0x09;
             b[16 + 8] = 16;
             b[16 + 9] = 6;
             fix_crc(b, 8);
         },
         "stored image data does not match settings in IHDR chunk"},
        {"no IDAT",
         [&](Bytes &b) {
             // Turn IDAT into an ancillary chunk nobody knows.
             for (size_t i = 8; i + 4 < b.size(); ++i) {
                 if (std::memcmp(&b[i], "IDAT", 4) == 0) {
                     // A lower-case first letter marks a chunk as ancillary, so a reader may skip
                     // it without knowing it; the file then lacks nothing but its image data.
                     b[i] = 'i';
                     b[i + 1] = 'd';
                     fix_crc(b, i - 4); // the CRC covers the type
                     break;
                 }
             }
         },
         "PNG file invalid, image data (IDAT chunks) missing"},
    };
    for (const Case &c : cases) {
        Bytes b = good;
        c.mutate(b);
        Q_png_t *p = Q_png_create();
        char err[256] = "";
        EXPECT_FALSE(Q_png_read(p, b.data(), b.size(), err, sizeof err)) << c.what;
        // The table may hold just part of a message, as with "out of range", so this searches
        // instead of comparing.
        EXPECT_NE(std::string(err).find(c.message), std::string::npos) << c.what << ": got \"" << err << "\"";
        Q_png_destroy(p);
    }
    Q_png_t *p = Q_png_create();
    char err[256] = "";
    int ct = 0;
    int depth = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    size_t len = 0;
    EXPECT_EQ(Q_png_get_image(p, &ct, &depth, &w, &h, &len, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "No image found in given PNG data.");
    EXPECT_FALSE(Q_png_set_image(p, 0, 8, 4, 3, px.data(), px.size() - 1)); // wrong length
    EXPECT_FALSE(Q_png_set_image(p, 3, 8, 4, 3, px.data(), px.size()));     // palette
    // Four RGB pixels of 4-bit samples are 48 bits, so 6 bytes is the right length and the mode
    // alone is the reason to refuse.
    EXPECT_FALSE(Q_png_set_image(p, 2, 4, 4, 1, px.data(), 6));             // RGB at depth 4
    Q_png_destroy(p);
}

TEST(ImageZlib, WrappersInflateExactlyAndGrowUpToTheMaximum) {
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) {
        // % and / bind tighter than ^, so i = 1000 gives 247 ^ 10 = 253. Both operands stay below
        // 256, so the cast loses nothing.
        data[i] = static_cast<uint8_t>(i % 251 ^ i / 97);
    }
    for (int level : {-7, 0, 6, 42}) { // out-of-range levels are clamped, not refused
        size_t n = 0;
        Owned z(Q_zlib_compress(data.data(), data.size(), level, &n));
        ASSERT_TRUE(z) << level;
        Owned back(Q_zlib_uncompress(z.get(), n, data.size()));
        ASSERT_TRUE(back) << level;
        EXPECT_EQ(Bytes(back.get(), back.get() + data.size()), data);
        // Exactly the expected length: one byte more or less is refused.
        EXPECT_EQ(Q_zlib_uncompress(z.get(), n, data.size() - 1), nullptr);
        EXPECT_EQ(Q_zlib_uncompress(z.get(), n, data.size() + 1), nullptr);
        // A zlib stream ends with its checksum, so even one missing byte at the end leaves it
        // incomplete.
        EXPECT_EQ(Q_zlib_uncompress(z.get(), n - 1, data.size()), nullptr);

        // Growing from a small guess: doubling, then the maximum.
        Q_buf_t *b = Q_buf_create(0);
        Q_buf_add_str(b, "x");
        // Doubling from 100 gives 3200 after five steps, and the next, 6400, would pass the
        // maximum of 5000, which is just enough. The "x" already in the buffer shows that output
        // is appended.
        EXPECT_TRUE(Q_zlib_uncompress_buf(b, z.get(), n, 100, 5000));
        EXPECT_EQ(Q_buf_len(b), 5001u);
        EXPECT_EQ(Bytes(Q_buf_data(b) + 1, Q_buf_data(b) + 5001), data);
        Q_buf_truncate(b, 1);
        EXPECT_FALSE(Q_zlib_uncompress_buf(b, z.get(), n, 0, 4999)); // the maximum is too small
        // A failed call leaves the buffer at its earlier length, with no partial output behind the
        // "x".
        EXPECT_EQ(Q_buf_len(b), 1u);
        Q_buf_destroy(b);
    }
}
