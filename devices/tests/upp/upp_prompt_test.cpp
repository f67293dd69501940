// The customer prompts of a UPP terminal against the simulator's UPP
// profile over TCP, on the manual clock: alpha input on every model,
// the confirm form without buttons and its long text sent whole, the list,
// PIN, card class and amount forms, and a signature down to a TIFF image
// that tiffinfo reads.
#include "rba/rba_prompt_fixture.h"

#include <corlane/codec.h>

#include <cstdio>
#include <fstream>

#include <unistd.h>

using namespace rbat;

namespace {

const std::string F(1, rba::FS);

class UppPrompt : public RbaPrompt {
  public:
    UppPrompt() { dev_type = QD_DEV_TYPE_INGENICO_UPP; }
};

TEST_F(UppPrompt, InputOnEveryModel) {
    struct Case {
        const char *model;
        int type;
        std::vector<std::string> typed, alpha;
        std::string request, input;
    } cases[] = {
        // Models without a keyboard of letters still take alpha input.
        {"L3000", 7, {}, {"0HELLO"}, "27.00540212" + F + F + "ALPHA.K3Z", "HELLO"},
        {"L8000", 7, {}, {"0ABC"}, "27.00540212" + F + F + "ALPHA.K3Z", "ABC"},
        // No trailing FS on a numeric request, whatever the firmware.
        {"L5000", 2, {"012345"}, {}, "21.00120235" + F + "%m1%M20", "12345"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.type));
        open_as(c.model);
        inputs(c.typed);
        canned("27", c.alpha);
        Calls r;
        ASSERT_EQ(QD_dev_input(h, c.type, Calls::cb, &r), QD_RESULT_SUCCESS);
        Calls::Call got = settle(r);
        EXPECT_EQ(got.code, QD_RESULT_SUCCESS) << got.error;
        EXPECT_EQ(value_of(got, "input"), c.input);
        EXPECT_EQ(last(c.type == 7 ? "27." : "21."), c.request);
    }
}

TEST_F(UppPrompt, ConfirmHasNoButtonsAndSendsLongTextWhole) {
    open_as("L5000");
    rba::Fault slow;
    slow.reply = "24.0Y";
    slow.delay_ms = 2000;
    term->fault("24", slow);
    Calls r;
    ASSERT_EQ(QD_dev_confirm(h, "Agree?", "line one\nline two", 1, 1234, Calls::cb, &r), QD_RESULT_SUCCESS);
    Calls::Call got = settle(r);
    EXPECT_EQ(got.code, QD_RESULT_SUCCESS) << got.error;
    EXPECT_EQ(value_of(got, "confirmed"), "yes");
    EXPECT_EQ(last("24."), "24.VQAMTV.K3Z" + F + "TPROMPTLINE1,Agree?");
    std::vector<std::string> vars = term->received("28.90000104");
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(vars[0], "28.90000104line one\nline two");
}

TEST_F(UppPrompt, PinAndListFailures) {
    open_as("L5000");
    Calls p;
    ASSERT_EQ(QD_dev_pin(h, "4761739001010010", 4, Calls::cb, &p), QD_RESULT_SUCCESS);
    Calls::Call pin = settle(p);
    EXPECT_EQ(pin.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(pin.error, "Could not determine type of pin to request");

    for (const char *answer : {"00", "04"}) {
        SCOPED_TRACE(answer);
        canned("35", {answer});
        Q_list_str_t *items = Q_list_str_create(0);
        for (const char *it : {"red", "green", "blue"}) {
            Q_list_str_add(items, it);
        }
        Calls r;
        ASSERT_EQ(QD_dev_select_from_list(h, "Colour", items, Calls::cb, &r), QD_RESULT_SUCCESS);
        Q_list_str_destroy(items);
        Calls::Call got = settle(r);
        EXPECT_EQ(got.code, QD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(got.error, "Could not determine selected item");
    }
}

// Only a terminal with at most one button is forced to credit.
TEST_F(UppPrompt, CardClass) {
    struct Case {
        const char *model;
        const char *answer;
        std::string cardclass;
        bool asked;
    } cases[] = {{"S4000", "", "1", false}, {"L5000", "0a", "2", true}, {"L3000", "0B", "1", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        open_as(c.model);
        canned("24", {c.answer});
        Calls r;
        ASSERT_EQ(QD_dev_cardclass(h, 3, Calls::cb, &r), QD_RESULT_SUCCESS);
        Calls::Call got = settle(r);
        EXPECT_EQ(got.code, QD_RESULT_SUCCESS) << got.error;
        EXPECT_EQ(value_of(got, "cardclass"), c.cardclass);
        EXPECT_EQ(term->count_received("24.VQCSEL") > 0, c.asked);
    }
}

// The amount form has no type-and-amount line on any model; a button past
// the list has no amount behind it.
TEST_F(UppPrompt, SelectAmount) {
    struct Case {
        const char *amounts, *answer;
        QD_result_t code;
        std::string error, value;
    } cases[] = {
        {"20", "0A", QD_RESULT_SUCCESS, "", "2000"},
        {"20", "0B", QD_RESULT_DEVICE_ERROR, "Unsupported selection (0x42)", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        open_as("L5000");
        set_amounts(2, c.amounts);
        canned("24", {c.answer});
        Calls r;
        ASSERT_EQ(QD_dev_select_amount(h, 2, 1, 5000, Calls::cb, &r), QD_RESULT_SUCCESS);
        Calls::Call got = settle(r);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(value_of(got, "amount"), c.value);
        std::string sent = last("24.VQASEL");
        std::string want = "24.VQASEL.K3Z" + F + "TPROMPTLINE1,CASHBACK AMOUNT?" + F;
        EXPECT_EQ(sent.compare(0, want.size(), want), 0) << sent;
    }
}

// The terminal's vector format: a stroke marker with the top bits of an
// absolute position, then 9-bit moves.
std::string point(int dx, int dy) {
    dx &= 0x1FF;
    dy &= 0x1FF;
    std::string p;
    p += static_cast<char>(0x20 + ((dx >> 3) & 0x3F));
    p += static_cast<char>(0x20 + ((dy >> 3) & 0x3F));
    p += static_cast<char>(0x20 + (((dx & 7) << 3) | (dy & 7)));
    return p;
}

// A signature of three blocks, read back and written as a TIFF that an
// outside decoder reads.
TEST_F(UppPrompt, SignatureBecomesTiff) {
    std::string vectors = std::string(1, '`') + point(100, 300);
    for (int i = 0; i < 40; ++i) {
        vectors += point(i % 2 == 0 ? 7 : 5, i % 3 == 0 ? 0x1FC : 6);
    }
    open_as("L5000", [&](rba::Profile &p) { rba::set_signature(p, vectors, vectors.size() / 3 + 1); });
    Calls s;
    ASSERT_EQ(QD_dev_signature(h, Calls::cb, &s), QD_RESULT_SUCCESS);
    Calls::Call got = settle(s);
    ASSERT_EQ(got.code, QD_RESULT_SUCCESS) << got.error << log();
    std::string why;
    EXPECT_TRUE(in_order(term->received(),
                         {"20.PLEASE SIGN", "29.10000712", "29.10000700", "29.10000701", "29.10000702"},
                         &why))
        << why;
    std::string b64 = value_of(got, "image");
    ASSERT_FALSE(b64.empty()) << got.dict;
    size_t len = 0;
    char *tiff =
        static_cast<char *>(Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, b64.data(), b64.size(), &len));
    ASSERT_NE(tiff, nullptr);
    std::string path = ::testing::TempDir() + "upp_sig_" + std::to_string(::getpid()) + ".tif";
    std::ofstream(path, std::ios::binary).write(tiff, static_cast<std::streamsize>(len));
    Q_free(tiff);
    std::string cmd = "tiffinfo " + path + " 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        out += buf;
    }
    EXPECT_EQ(pclose(f), 0) << out;
    EXPECT_NE(out.find("Image Width"), std::string::npos) << out;
    std::remove(path.c_str());
}

} // namespace
