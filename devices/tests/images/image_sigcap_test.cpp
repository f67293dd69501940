// Signature capture: image size by aspect, pen radius, the rasteriser's
// handling of flat and out-of-range segments, the output encodings, and the
// drivers' segment callbacks over stroke lists.
#include "support/image_test_util.h"

#include <kestrix/kestrix.h>

#include <corlane/buf.h>
#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/common.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace testutil;

namespace {

// End points as fractions of the signing area, measured from the top left: on a 400 x 80 image x
// 0.25 is 100 pixels and y 0.5 is 40.
struct Seg {
    float x1, y1, x2, y2;
};

// A segment source over a fixed list.
struct Segs {
    // The state behind cb. Nothing sets next back, so a Segs serves one drawing.
    std::vector<Seg> list;
    size_t next = 0;
    // Static, so that it can be passed as a plain function pointer, with the Segs arriving through
    // arg. At the end of the list it returns false and leaves the outputs untouched.
    static bool cb(float *x1, float *y1, float *x2, float *y2, void *arg) {
        auto *s = static_cast<Segs *>(arg);
        if (s->next >= s->list.size()) {
            return false;
        }
        const Seg &g = s->list[s->next++];
        *x1 = g.x1;
        *y1 = g.y1;
        *x2 = g.x2;
        *y2 = g.y2;
        return true;
    }
};

// A decoded bilevel image with rows packed without padding; a set bit is a drawn pixel. A default
// Image is 0 x 0, which is what draw returns when writing fails.
struct Image {
    uint32_t w = 0;
    uint32_t h = 0;
    Bytes bits;
    bool at(uint32_t x, uint32_t y) const {
        // With w 400, pixel (100, 39) is bit 15700, which is byte 1962, bit 4 from the top. x and
        // y are not checked, so tests assert a dimension before they look at pixels.
        size_t i = size_t{y} * w + x;
        return (bits[i >> 3] >> (7 - (i & 7))) & 1;
    }
    size_t count() const {
        size_t n = 0;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                n += at(x, y) ? 1 : 0;
            }
        }
        return n;
    }
};

// Draws the segments as a raw TIFF and decodes it.
Image draw(double aspect, double pen, std::vector<Seg> list) {
    Segs s{std::move(list)};
    Q_buf_t *b = Q_buf_create(0);
    Image img;
    if (QD_sigcap_write_buf(b, QD_SIGCAP_FORMAT_TIFF, QD_SIGCAP_ENCODING_RAW, aspect, pen, Segs::cb, "sig",
                            &s)) {
        size_t n = 0;
        // The decoder is given a pointer into b, so b may be destroyed only after this.
        Owned p(Q_bilevel_from_file(Q_buf_data(b), Q_buf_len(b), 0, &img.w, &img.h, &n, nullptr, nullptr,
                                    nullptr, 0));
        if (p) {
            img.bits.assign(p.get(), p.get() + n);
        }
    }
    Q_buf_destroy(b);
    return img;
}

} // namespace

TEST(ImageSigcap, ImageFitsTheBoxByAspect) {
    struct Case {
        double aspect;
        uint32_t w, h;
    };
    // The aspect is height divided by width and the box is 400 x 80. At 0.5 the height limits: 80
    // / 0.5 = 160 wide. At 0.1 the width limits: 400 * 0.1 = 40 high. At 0.0001 the height would
    // be 0.04 and is raised to one row.
    const Case cases[] = {{0.2, 400, 80}, {0.1, 400, 40}, {1.0, 80, 80},
                          {0.5, 160, 80}, {2.0, 40, 80},  {0.0001, 400, 1}};
    for (const Case &c : cases) {
        Image img = draw(c.aspect, 0.01, {{0.1f, 0.5f, 0.9f, 0.5f}});
        EXPECT_EQ(img.w, c.w) << c.aspect;
        EXPECT_EQ(img.h, c.h) << c.aspect;
    }
}

TEST(ImageSigcap, PenRadiusIsAtLeastThreeQuartersOfAPixel) {
    // A dot on the corner shared by four pixels: their centres are 0.707 px
    // away, inside a radius of 0.72 but outside 400 * 0.001 = 0.4.
    Image img = draw(0.2, 0.001, {{0.25f, 0.5f, 0.25f, 0.5f}});
    ASSERT_EQ(img.w, 400u);
    // Together with the next check this proves that the four pixels around the corner (100, 40)
    // are drawn and no others.
    EXPECT_EQ(img.count(), 4u);
    EXPECT_TRUE(img.at(99, 39) && img.at(100, 39) && img.at(99, 40) && img.at(100, 40));
}

TEST(ImageSigcap, HorizontalSegmentIsDrawnThroughTheDistanceTest) {
    // y = 0.5 of 80 rows lies on the border of rows 39 and 40.
    Image img = draw(0.2, 0.001, {{0.1f, 0.5f, 0.9f, 0.5f}});
    ASSERT_EQ(img.h, 80u);
    // The segment runs from 40 to 360 pixels; the loop keeps clear of both ends, where the
    // rounding of the pen matters.
    for (uint32_t x = 41; x < 359; ++x) {
        EXPECT_TRUE(img.at(x, 39) && img.at(x, 40)) << x;
    }
    // The centres of row 38 are 1.5 pixels from the line and those of row 39 only 0.5, so the
    // stroke is exactly two rows thick here.
    EXPECT_FALSE(img.at(200, 38));
    EXPECT_FALSE(img.at(200, 41));
    EXPECT_FALSE(img.at(30, 39));
    EXPECT_FALSE(img.at(370, 39));
}

TEST(ImageSigcap, PointsOutsideTheAreaAreClampedNotWrapped) {
    // From above and left of the area into it: the part inside is drawn,
    // from the corner pixel on.
    Image img = draw(0.2, 0.001, {{-0.5f, -0.5f, 0.1f, 0.1f}});
    ASSERT_EQ(img.w, 400u);
    // In pixels the segment runs from (-200, -40) to (40, 8), so it enters the image exactly at
    // the corner (0, 0) and ends in pixel (39, 7).
    EXPECT_TRUE(img.at(0, 0));
    EXPECT_TRUE(img.at(39, 7));
    EXPECT_FALSE(img.at(100, 40));
    // Wholly outside, or not numbers at all: nothing is drawn, nothing breaks.
    img = draw(0.2, 0.001,
               {{-1.0f, 0.5f, -0.5f, 0.5f},
                {2.0f, 3.0f, 4.0f, 5.0f},
                {NAN, 0.1f, 0.2f, 0.2f},
                {-1e30f, -1e30f, 1e30f, -1e30f}});
    // An Image from a failed draw would also count 0 pixels, so the width shows first that an
    // image was really made.
    ASSERT_EQ(img.w, 400u);
    EXPECT_EQ(img.count(), 0u);
    // Below and right: clamped to the last row and column.
    img = draw(0.2, 0.001, {{0.9f, 0.9f, 1.5f, 1.5f}});
    EXPECT_TRUE(img.at(399, 79));
}

TEST(ImageSigcap, EncodingsAndFormatsAndRefusals) {
    REQUIRE_TOOL("tiffinfo");
    Q_clock_set_manual(1700000000000); // the files carry a time: make it the same
    // Returns the result and what was appended after "pre:". The defaults describe a good call, so
    // a case need name only what it changes.
    auto write = [](int format, int encoding, double aspect = 0.2, double pen = 0.01, bool with_cb = true) {
        Segs s{{{0.1f, 0.1f, 0.9f, 0.9f}, {0.1f, 0.9f, 0.9f, 0.1f}}};
        Q_buf_t *b = Q_buf_create(0);
        Q_buf_add_str(b, "pre:");
        bool ok =
            QD_sigcap_write_buf(b, format, encoding, aspect, pen, with_cb ? Segs::cb : nullptr, "desc", &s);
        std::string out(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
        Q_buf_destroy(b);
        return std::make_pair(ok, out.substr(4));
    };
    auto raw = write(0, 0);
    ASSERT_TRUE(raw.first);
    auto hex = write(0, 1);
    auto b64 = write(0, 2);
    ASSERT_TRUE(hex.first && b64.first);
    char *h = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, raw.second.data(), raw.second.size(), 0);
    // Both encodings must equal the encoded raw file byte for byte, which holds only because the
    // stopped clock gave the three files the same time.
    EXPECT_EQ(hex.second, h);
    Q_free(h);
    char *e = Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, raw.second.data(), raw.second.size(), 0);
    EXPECT_EQ(b64.second, e);
    Q_free(e);
    TempDir tmp;
    write_file(tmp / "sig.tif", raw.second.data(), raw.second.size());
    std::string out;
    EXPECT_EQ(run("tiffinfo -D " + q(tmp / "sig.tif"), &out), 0) << out;
    EXPECT_NE(out.find("Image Width: 400 Image Length: 80"), std::string::npos) << out;

    auto png = write(1, 0);
    ASSERT_TRUE(png.first);
    EXPECT_EQ(Q_bilevel_autodetect_mem(png.second.data(), png.second.size()), Q_BILEVEL_FORMAT_PNG);

    struct Bad {
        const char *what;
        int format, encoding;
        double aspect, pen;
        bool cb;
    };
    // Each row spoils one argument of an otherwise good call, so a refusal can have no other
    // cause.
    const Bad bad[] = {{"format 2", 2, 2, 0.2, 0.01, true},        {"encoding 3", 0, 3, 0.2, 0.01, true},
                       {"aspect 0", 0, 2, 0.0, 0.01, true},        {"aspect < 0", 0, 2, -1.0, 0.01, true},
                       {"aspect inf", 0, 2, INFINITY, 0.01, true}, {"pen 0", 0, 2, 0.2, 0.0, true},
                       {"pen NaN", 0, 2, 0.2, NAN, true},          {"no callback", 0, 2, 0.2, 0.01, false}};
    for (const Bad &c : bad) {
        auto r = write(c.format, c.encoding, c.aspect, c.pen, c.cb);
        EXPECT_FALSE(r.first) << c.what;
        EXPECT_EQ(r.second, "") << c.what; // the buffer is left as it was
    }
    // The clock is shared by the whole process, so later tests need the real one back.
    Q_clock_set_real();
}

TEST(ImageSigcap, StrokeCallbacksStartANewStrokeAtPenUp) {
    using Cb = bool (*)(float *, float *, float *, float *, void *);
    // The three drivers' callbacks have one signature and walk the same stroke list, so they must
    // give the same segments.
    const std::pair<const char *, Cb> cbs[] = {
        {"rba", QD_rba_sig_seg_cb}, {"upp", QD_upp_sig_seg_cb}, {"epe", QD_epe_sig_seg_cb}};
    for (const auto &[name, cb] : cbs) {
        QD_sig_strokes_t *s = QD_sig_strokes_create();
        QD_sig_strokes_add(s, 0.1f, 0.1f, true);  // A
        QD_sig_strokes_add(s, 0.2f, 0.2f, false); // B
        QD_sig_strokes_add(s, 0.3f, 0.1f, false); // C
        QD_sig_strokes_add(s, 0.7f, 0.7f, true);  // D
        QD_sig_strokes_add(s, 0.8f, 0.9f, false); // E
        std::vector<Seg> got;
        // 9 lies outside the 0 to 1 range of the points, so the zeroes at the end must have been
        // written by the callback.
        float x1 = 9, y1 = 9, x2 = 9, y2 = 9;
        while (cb(&x1, &y1, &x2, &y2, s)) {
            got.push_back({x1, y1, x2, y2});
        }
        EXPECT_TRUE(x1 == 0 && y1 == 0 && x2 == 0 && y2 == 0) << name; // zeroed at the end
        // Five points give AB, BC and DE. C to D is no segment, because D was added as the start
        // of a new stroke.
        ASSERT_EQ(got.size(), 3u) << name;
        EXPECT_FLOAT_EQ(got[0].x1, 0.1f);
        EXPECT_FLOAT_EQ(got[0].x2, 0.2f);
        EXPECT_FLOAT_EQ(got[1].x1, 0.2f);
        EXPECT_FLOAT_EQ(got[1].y2, 0.1f);
        EXPECT_FLOAT_EQ(got[2].x1, 0.7f);
        EXPECT_FLOAT_EQ(got[2].y2, 0.9f);
        // Without the rewind the list would be at its end, and the callback would return false for
        // that reason instead of the missing output.
        QD_sig_strokes_rewind(s);
        EXPECT_FALSE(cb(&x1, &y1, nullptr, &y2, s)) << name; // an output missing
        EXPECT_FALSE(cb(&x1, &y1, &x2, &y2, nullptr)) << name;
        QD_sig_strokes_destroy(s);
    }
}

TEST(ImageSigcap, PaxSegmentsAreScaledByTheSigningAreaAndConsumed) {
    QD_sig_segments_t *s = QD_sig_segments_create(200, 100);
    QD_sig_segments_add(s, 0, 0, 200, 100);
    QD_sig_segments_add(s, 50, 25, 100, 50);
    float x1 = 9, y1 = 9, x2 = 9, y2 = 9;
    ASSERT_TRUE(QD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, s));
    EXPECT_FLOAT_EQ(x2, 1.0f);
    EXPECT_FLOAT_EQ(y2, 1.0f);
    // The callback removes the segment it hands out, so the count falls from 2 to 1.
    EXPECT_EQ(QD_sig_segments_count(s), 1u);
    ASSERT_TRUE(QD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, s));
    // 50 / 200 and 25 / 100 are both 0.25, and the end point 100 / 200 and 50 / 100 both 0.5.
    EXPECT_FLOAT_EQ(x1, 0.25f);
    EXPECT_FLOAT_EQ(y1, 0.25f);
    EXPECT_FLOAT_EQ(x2, 0.5f);
    EXPECT_FLOAT_EQ(y2, 0.5f);
    EXPECT_FALSE(QD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, s));
    EXPECT_TRUE(x1 == 0 && y1 == 0 && x2 == 0 && y2 == 0);
    EXPECT_FALSE(QD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, nullptr));
    QD_sig_segments_destroy(s);
    // A straight vertical signature has no width: x is 0, not a division by
    // zero.
    s = QD_sig_segments_create(0, 100);
    QD_sig_segments_add(s, 0, 0, 0, 100);
    ASSERT_TRUE(QD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, s));
    EXPECT_EQ(x1, 0.0f);
    EXPECT_FLOAT_EQ(y2, 1.0f);
    QD_sig_segments_destroy(s);
}
