// Signature capture on an RBA terminal: the vector decoder on hand-built
// data, and the capture against the simulated terminal over TCP on the
// manual clock, down to a TIFF image that tiffinfo reads.
#include "rba/rba_prompt.h"
#include "rba_term_fixture.h"

#include <corlane/codec.h>

#include <cmath>
#include <cstdio>
#include <fstream>

using namespace rbat;

namespace {

// The terminal's vector format: a stroke marker with the top bits of an
// absolute position, then points of 9-bit values.
std::string point(int dx, int dy) {
    // Masking to nine bits also takes negative moves: -1 becomes 0x1FF and -4 becomes 0x1FC. The
    // first two bytes carry the upper six bits of dx and dy, the third the low three of each.
    // point(7, 0x1FC) gives 0x20, 0x5F, 0x5C. The bytes stay within 0x20 to 0x5F, below the
    // marker's range.
    dx &= 0x1FF;
    dy &= 0x1FF;
    std::string p;
    p += static_cast<char>(0x20 + ((dx >> 3) & 0x3F));
    p += static_cast<char>(0x20 + ((dy >> 3) & 0x3F));
    p += static_cast<char>(0x20 + (((dx & 7) << 3) | (dy & 7)));
    return p;
}
std::string marker(int x, int y) {
    // Holds bits 9 and 10 of each coordinate, x above y, so a marker lies in 0x60 to 0x6F. For
    // (1027, 1536) it is 0x60 | 2 << 2 | 3, or 0x6B.
    return std::string(1, static_cast<char>(0x60 | (((x >> 9) & 3) << 2) | ((y >> 9) & 3)));
}
std::string stroke(int x, int y) {
    // The point after a marker gives the low nine bits of a position, not a move, so coordinates
    // reach 2047.
    return marker(x, y) + point(x & 0x1FF, y & 0x1FF);
}

struct Seg {
    float x1, y1, x2, y2;
};

struct Decoded {
    bool made = false;
    int32_t xo = 0, yo = 0;
    float xs = 0, ys = 0;
    std::vector<Seg> segs;
    // True when the parser had nothing left after the last segment; it stays false when no decoder
    // was made.
    bool all_read = false;
};

Decoded decode(const std::string &data) {
    Decoded d;
    Q_parser_t *p = Q_parser_create_data(data.data(), data.size());
    QD_rba_sig_t *s = QD_rba_sig_create(p);
    if (s != nullptr) {
        d.made = true;
        // The frame is there before the first segment is asked for, so the offsets and scales
        // already rest on the whole data.
        QD_rba_sig_frame(s, &d.xo, &d.yo, &d.xs, &d.ys);
        Seg g{};
        while (QD_rba_sig_decoder_seg_cb(&g.x1, &g.y1, &g.x2, &g.y2, s)) {
            d.segs.push_back(g);
        }
        d.all_read = Q_parser_is_empty(p);
        QD_rba_sig_destroy(s);
    }
    // The parser is destroyed on both paths, also when no decoder could be made on it, and after
    // the decoder that reads from it.
    Q_parser_destroy(p);
    return d;
}

TEST(RbaSigDecoder, DeltasMarkersAndFrame) {
    // dx 0x1FF is 511 right after a marker and -1 after a point.
    Decoded a = decode(marker(0, 1024) + point(0x1FF, 0) + point(0x1FF, 0));
    ASSERT_TRUE(a.made);
    ASSERT_EQ(a.segs.size(), 1u);
    // The points are x 511 and 510. The offset is the smallest x less a margin of 6, and the scale
    // comes from the width of 1, so both ends fall between 0 and 1: 7.5 / 13.0832 is about 0.57.
    EXPECT_EQ(a.xo, 504); // 510 - 6
    EXPECT_FLOAT_EQ(a.xs, 1.0f / (1 + 12.0832f));
    EXPECT_FLOAT_EQ(a.segs[0].x1, (511 - 504 + 0.5f) * a.xs);
    EXPECT_FLOAT_EQ(a.segs[0].x2, (510 - 504 + 0.5f) * a.xs);

    // x from 100 to 400; y flipped at 2047 (1000 and 1010 become 1047, 1037).
    Decoded b = decode(stroke(100, 1000) + point(255, 10) + point(45, 0));
    // 255 is the largest positive move nine bits can hold, so the way from 100 to 400 takes two
    // points: 100, 355, 400.
    ASSERT_EQ(b.segs.size(), 2u);
    EXPECT_EQ(b.xo, 94);
    EXPECT_FLOAT_EQ(b.xs, 1.0f / 312.0832f);
    EXPECT_EQ(b.yo, 1037 - 6);
    EXPECT_FLOAT_EQ(b.ys, 1.0f / (10 + 12.0832f));
    EXPECT_FLOAT_EQ(b.segs[0].y1, (1047 - 1031 + 0.5f) * b.ys);
    EXPECT_FLOAT_EQ(b.segs[1].x2, (400 - 94 + 0.5f) * b.xs);
    EXPECT_TRUE(b.all_read);

    // A marker in the high bits: x 1024 + 3.
    Decoded c = decode(stroke(1027, 1536) + point(1, 0));
    ASSERT_EQ(c.segs.size(), 1u);
    EXPECT_EQ(c.xo, 1027 - 6);
    // The flip comes before the offset: 1536 becomes 511, and the margin leaves 505.
    EXPECT_EQ(c.yo, 2047 - 1536 - 6);
}

TEST(RbaSigDecoder, StrokesAndEnds) {
    // Here segs counts lines, not points: a stroke of n points gives n - 1. Two strokes of two
    // points give 2, as nothing joins the end of one to the start of the next.
    struct Case {
        const char *what;
        std::string data;
        bool made;
        size_t segs;
        bool all_read;
    } cases[] = {
        {"marker and one point", stroke(10, 10), true, 0, true},
        {"a second point draws", stroke(10, 10) + point(5, 5), true, 1, true},
        // The first point starts a stroke without a marker.
        {"no marker", point(20, 20) + point(1, 1), true, 1, true},
        {"second stroke starts afresh", stroke(10, 10) + point(5, 5) + stroke(50, 50) + point(5, 5), true, 2,
         true},
        {"ignored bytes", stroke(10, 10) + "\x75" + point(5, 5), true, 1, true},
        {"end byte stops the data", stroke(10, 10) + point(5, 5) + std::string(1, '\0') + "junk", true, 1,
         true},
        {"point cut short", stroke(10, 10) + point(5, 5) + "!", true, 1, false},
        {"empty", "", false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = decode(c.data);
        EXPECT_EQ(d.made, c.made);
        EXPECT_EQ(d.segs.size(), c.segs);
        if (c.made) {
            // Only a cut point leaves this false: "!" could begin a point, but its other two bytes
            // are missing. The segment before it is still delivered.
            EXPECT_EQ(d.all_read, c.all_read);
        }
    }
    float x = 1;
    EXPECT_FALSE(QD_rba_sig_decoder_seg_cb(&x, &x, &x, nullptr, nullptr));
    EXPECT_FLOAT_EQ(QD_rba_sig_norm_pen(), 0.00295f);
}

// ---- capture ----

class RbaSig : public RbaTerm {
  protected:
    void open_with(const std::string &vectors, size_t block, std::vector<std::string> canned29 = {},
                   const std::string &count = "") {
        // An empty count or canned29 keeps what set_signature put in the profile. Otherwise count
        // replaces variable 000712, the number of blocks, and canned29 the answers to "29."
        // requests.
        restart([&](rba::Profile &p) {
            rba::set_signature(p, vectors, block);
            if (!count.empty()) {
                p.variables["000712"] = count;
            }
            if (!canned29.empty()) {
                p.prompts["29"] = canned29;
            }
        });
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    }
    Calls::Call capture() {
        Calls r;
        // Success here means only that the operation started; how the capture ended comes through
        // the callback into r.
        EXPECT_EQ(QD_dev_signature(h, Calls::cb, &r), QD_RESULT_SUCCESS);
        return settle(r);
    }
    static std::string signature() {
        // The result is 134 bytes: 4 + 40 * 3 for the first stroke, 10 for the second. 0x1FC and
        // 0x1F0 are moves of -4 and -16, so both signs occur, and every position stays within 0 to
        // 2047.
        std::string s = stroke(100, 300);
        for (int i = 0; i < 40; ++i) {
            s += point(i % 2 == 0 ? 7 : 5, i % 3 == 0 ? 0x1FC : 6);
        }
        return s + stroke(150, 200) + point(30, 30) + point(0x1F0, 12);
    }
};

TEST_F(RbaSig, MultiBlockCaptureDecodesToTiff) {
    std::string vectors = signature();
    // 134 / 3 + 1 is 45, which makes blocks of 45, 45 and 44 bytes; without the + 1 a fourth block
    // would hold the last two. The first cut falls inside a point, so the blocks must be joined
    // before decoding.
    open_with(vectors, vectors.size() / 3 + 1);
    Calls::Call got = capture();
    ASSERT_EQ(got.code, QD_RESULT_SUCCESS) << got.error;
    std::string why;
    EXPECT_TRUE(in_order(received_from(0),
                         {"20.PLEASE SIGN", "29.10000712", "29.10000700", "29.10000701", "29.10000702"},
                         &why))
        << why;
    EXPECT_EQ(term->count_received("29.10000703"), 0u);
    std::string b64 = value_of(got, "image");
    ASSERT_FALSE(b64.empty());
    size_t len = 0;
    char *tiff =
        static_cast<char *>(Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, b64.data(), b64.size(), &len));
    ASSERT_NE(tiff, nullptr);
    // The process id keeps test runs that share the temporary directory from writing the same
    // file.
    std::string path = ::testing::TempDir() + "rba_sig_" + std::to_string(::getpid()) + ".tif";
    std::ofstream(path, std::ios::binary).write(tiff, static_cast<std::streamsize>(len));
    Q_free(tiff);
    std::string cmd = "tiffinfo " + path + " 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    // Reading to the end before pclose lets tiffinfo finish its output, so the exit status checked
    // below is its own.
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        out += buf;
    }
    EXPECT_EQ(pclose(f), 0) << out;
    EXPECT_NE(out.find("Image Width"), std::string::npos) << out;
    std::remove(path.c_str());
}

TEST_F(RbaSig, CaptureEnds) {
    std::string v = signature();
    const std::string prefix0 = "20000700";
    struct Case {
        const char *what;
        std::string count;
        std::vector<std::string> canned29;
        // Empty leaves the simulated terminal's own answer to the "20." prompt in place.
        std::string answer20;
        std::string vectors;
        QD_result_t code;
        std::string error;
        bool image;
    } cases[] = {
        // An answer for another block is passed over.
        {"wrong index ignored",
         "1",
         {"200000701" + v.substr(0, 3) + "\n" + prefix0 + v},
         "",
         v,
         QD_RESULT_SUCCESS,
         "",
         true},
        {"status 6", "1", {"6"}, "", v, QD_RESULT_SUCCESS, "", false},
        {"status 3", "1", {"3"}, "", v, QD_RESULT_DEVICE_ERROR, "Error getting signature data", false},
        {"eleven blocks",
         "11",
         {},
         "",
         v,
         QD_RESULT_DEVICE_ERROR,
         "Invalid number of blocks returned",
         false},
        // Data failures leave a paper signature to the service.
        {"no blocks", "0", {}, "", v, QD_RESULT_SUCCESS, "", false},
        {"count unreadable", "x", {}, "", v, QD_RESULT_SUCCESS, "", false},
        {"bad vectors", "1", {}, "", v + "!", QD_RESULT_SUCCESS, "", false},
        {"canceled", "1", {}, "1", v, QD_RESULT_CANCEL, "Canceled", false},
        {"device error", "1", {}, "5", v, QD_RESULT_DEVICE_ERROR, "Device error", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // 4096 bytes hold the whole signature in one block, in line with a count of "1". Each case
        // restarts the terminal, so canned answers do not carry over to the next.
        open_with(c.vectors, 4096, c.canned29, c.count);
        if (!c.answer20.empty()) {
            term->edit([&](rba::Profile &p) { p.prompts["20"] = {c.answer20}; });
        }
        // Counted after the open, so that only resets sent from here on satisfy the check below.
        size_t before = term->count_received("00.0000");
        Calls::Call got = capture();
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.error, c.error);
        // The result code alone cannot tell a captured signature from a success without one, so
        // the image is checked apart.
        EXPECT_EQ(value_of(got, "image").empty(), !c.image);
        // A capture that fails leaves the terminal reset.
        if (c.code != QD_RESULT_SUCCESS) {
            EXPECT_GT(term->count_received("00.0000"), before);
        }
    }
}

TEST_F(RbaSig, RefusedDuringEmv) {
    // The terminal has a complete signature ready, so the refusal comes from the flag and not from
    // missing data.
    open_with(signature(), 4096);
    // No signature while a chip sale is still at the terminal.
    on_loop(h, [&] { Q_hash_multi_u64_insert_bool(h->driver_state, RBA_IN_EMV, true); });
    Calls r;
    ASSERT_EQ(QD_dev_signature(h, Calls::cb, &r), QD_RESULT_SUCCESS);
    // The refusal arrives through the callback, although the call itself reported success.
    EXPECT_EQ(settle(r).code, QD_RESULT_CANNOTRUN);
}

} // namespace
