// Signature capture on the PAX driver over corlane's test pair (serial and
// IP), on the manual clock: the signature text fetched in pieces by offset
// and turned into an image a TIFF reader opens, and the signatures and
// answers that cannot make one.  Then against the simulated PAX terminal,
// which keeps the signature its profile names, over loopback TCP and a
// pseudo-terminal.
#include "pax_sim_fixture.h"
#include "support/image_test_util.h"

#include <corlane/codec.h>

using namespace paxt;
using namespace testutil;

namespace {

// Two strokes: (10,10)-(20,20), a pen lift, (30,30)-(40,40).
const std::string TWO_STROKES = "10,10^20,20^0,65535^30,30^40,40^~";

const std::string SIGN_REQUEST =
    frame("A56" + FS + "1.44" + FS + "PLEASE SIGN" + std::string(14, '\x1c') + "1" + FS + "0");

std::string fetch(size_t offset) {
    return frame("A08" + FS + "1.44" + FS + std::to_string(offset) + FS);
}

// What tiffinfo says of the image of a signature answer (base64 TIFF).
std::string tiffinfo(const std::string &b64) {
    size_t len = 0;
    void *tiff = Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, b64.data(), b64.size(), &len);
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) {
        return "";
    }
    TempDir tmp;
    write_file(tmp / "sig.tif", tiff, len);
    Q_free(tiff);
    std::string out;
    EXPECT_EQ(run("tiffinfo -D " + q(tmp / "sig.tif"), &out), 0) << out;
    return out;
}

TEST(PaxSigcap, StrokesBecomeSegmentsOverTheirArea) {
    QD_pax_sigcap_t *sig = QD_pax_sigcap_create(TWO_STROKES.c_str());
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(QD_sig_segments_count(QD_pax_sigcap_segments(sig)), 2u);
    // 30 x 30 from (10,10) to (40,40).
    EXPECT_DOUBLE_EQ(QD_pax_sigcap_aspect(sig), 1.0);
    EXPECT_DOUBLE_EQ(QD_pax_sigcap_stroke(sig), 0.5 / 60.0);
    float x1, y1, x2, y2;
    ASSERT_TRUE(QD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, QD_pax_sigcap_segments(sig)));
    EXPECT_FLOAT_EQ(x1, 0.0f);
    EXPECT_FLOAT_EQ(y2, 10.0f / 30.0f);
    ASSERT_TRUE(QD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, QD_pax_sigcap_segments(sig)));
    EXPECT_FLOAT_EQ(x1, 20.0f / 30.0f);
    EXPECT_FLOAT_EQ(x2, 1.0f);
    EXPECT_FALSE(QD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, QD_pax_sigcap_segments(sig)));
    QD_pax_sigcap_destroy(sig);

    for (const char *bad : {"", "10,10^20,20", "10,10~", "10,10^10,10^10,10^~", "10,10^40,10^50,10^~",
                            "10,10^10,40^~xx", "10,10^0,65535^30,30^~"}) {
        EXPECT_EQ(QD_pax_sigcap_create(bad), nullptr) << bad;
    }
    // Pieces that are not points are passed over.
    sig = QD_pax_sigcap_create("x^10,10^junk^20,25^~");
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(QD_sig_segments_count(QD_pax_sigcap_segments(sig)), 1u);
    EXPECT_DOUBLE_EQ(QD_pax_sigcap_aspect(sig), 1.5);
    QD_pax_sigcap_destroy(sig);
}

class PaxSig : public PaxTest, public ::testing::WithParamInterface<bool> {
  protected:
    // Starts a signature and answers its prompt.
    void signed_(Calls &c) {
        ASSERT_EQ(QD_dev_signature(h, Calls::cb, &c), QD_RESULT_SUCCESS);
        ASSERT_EQ(wait_written(SIGN_REQUEST), SIGN_REQUEST);
        answer(packet("A57", OK));
    }
    // Waits for the request for offset and answers it with chunk.
    void serve(size_t offset, const std::string &head, const std::string &chunk) {
        EXPECT_EQ(wait_written(fetch(offset)), fetch(offset));
        answer(packet("A09", OK + head + FS + "0" + FS + chunk));
    }
};

TEST_P(PaxSig, SignatureInThreePiecesIsAnImage) {
    REQUIRE_TOOL("tiffinfo");
    connect(GetParam());
    const std::string total = std::to_string(TWO_STROKES.size());
    const std::string a = TWO_STROKES.substr(0, 12), b = TWO_STROKES.substr(12, 10),
                      rest = TWO_STROKES.substr(22);
    Calls c;
    signed_(c);
    serve(0, total, a);
    // The total is named once; later answers' first field is not read.
    serve(a.size(), "999", b);
    serve(a.size() + b.size(), "0", rest);
    ASSERT_TRUE(c.wait(1));
    Calls::Call r = c.at(0);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    std::string out = tiffinfo(value_of(r, "image"));
    EXPECT_NE(out.find("Image Width:"), std::string::npos) << out;
}

// A dot, a flat line and a piece that brings nothing while bytes are still
// owed make no image and end with the same error; none asks forever.
TEST_P(PaxSig, SignaturesThatMakeNoImage) {
    struct Case {
        const char *what;
        std::vector<std::string> chunks; // the answers to the fetches, in turn
        std::string total;
    };
    const Case cases[] = {
        {"a dot", {"10,10^10,10^~"}, "13"},
        {"a flat line", {"10,10^40,10^~"}, "13"},
        {"an empty piece", {"10,10^20,20^", ""}, "40"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_handle();
        connect(GetParam());
        Calls c;
        signed_(c);
        size_t offset = 0;
        for (const std::string &chunk : k.chunks) {
            serve(offset, offset == 0 ? k.total : "0", chunk);
            offset += chunk.size();
        }
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(c.at(0).error, "signature entry failed: error during TIFF conversion");
        EXPECT_EQ(value_of(c.at(0), "image"), "");
        EXPECT_EQ(written().find("A08"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, PaxSig, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ip" : "serial"; });

class PaxSigSim : public PaxSimTest {
  protected:
    // A signature from a terminal that keeps text, handed out in pieces of
    // chunk characters; a57: its answers to the sign prompt.
    Calls::Call sign(const std::string &text, uint64_t chunk, std::vector<std::string> a57 = {}) {
        restart([&](termsim::pax::Profile &p) {
            p.signature = text;
            p.signature_chunk = chunk;
            if (!a57.empty()) {
                p.prompts["A57"] = a57;
            }
        });
        Calls::Call o = open();
        EXPECT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
        Calls c;
        EXPECT_EQ(QD_dev_signature(h, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
};

// The strokes' extent sets the image's shape: a square signature makes a
// square image, one twice as wide as tall an image twice as wide.
TEST_P(PaxSigSim, SignatureOfTheTerminalIsAnImageOfItsShape) {
    REQUIRE_TOOL("tiffinfo");
    struct Case {
        std::string text;
        uint64_t chunk;
        size_t fetches;
        std::string size;
    };
    const Case cases[] = {
        {TWO_STROKES, 12, 3, "Image Width: 80 Image Length: 80"},
        {"10,10^40,25^~", 64, 1, "Image Width: 160 Image Length: 80"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        Calls::Call r = sign(k.text, k.chunk);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(term->received("A56").size(), 1u);
        EXPECT_EQ(term->received("A08").size(), k.fetches);
        std::string out = tiffinfo(value_of(r, "image"));
        EXPECT_NE(out.find(k.size), std::string::npos) << out;
        // The image names the program that made it.
        EXPECT_NE(out.find(std::string("ImageDescription: ") + QD_product_desc()), std::string::npos) << out;
    }
}

// Strokes without width or height make no image; a customer who cancels
// at the sign prompt is never asked for data.
TEST_P(PaxSigSim, SignaturesThatEndWithoutAnImage) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> a57;
        QD_result_t code;
        size_t fetches;
    };
    const Case cases[] = {
        {"a dot", "10,10^10,10^~", {}, QD_RESULT_DEVICE_ERROR, 1},
        {"a flat line", "10,10^40,10^~", {}, QD_RESULT_DEVICE_ERROR, 1},
        {"cancelled", TWO_STROKES, {"!100002"}, QD_RESULT_CANCEL, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Calls::Call r = sign(k.text, 16, k.a57);
        EXPECT_EQ(r.code, k.code) << r.error;
        if (k.code == QD_RESULT_DEVICE_ERROR) {
            EXPECT_EQ(r.error, "signature entry failed: error during TIFF conversion");
        }
        EXPECT_EQ(value_of(r, "image"), "");
        EXPECT_EQ(term->received("A08").size(), k.fetches);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, PaxSigSim, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "pty" : "tcp"; });

} // namespace
