// The XPI driver's chip payments against termsim's XPI terminal over
// loopback TCP (and a pseudo-terminal) on the manual clock: the messages
// of both EMV passes byte for byte, the host's decision, a chip sale with
// issuer scripts, a language switch and an online PIN, a tap, a refund,
// the card-entry reply codes, and a card entry that nobody answers.
#include "xpi_fixture.h"

#include <ctime>

using namespace xpit;

namespace {

// The C30 data of the manual clock's date and time.
// The card request as the driver builds it at t (the terminal's local date
// and time go in it).
std::string c30_data(const std::string &kind, const std::string &amount_tlv, time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char when[32];
    std::snprintf(when, sizeof when, "C103%02d%02d%02dC103%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string data = bin("C10100C10101") + bin(when) + bin("C101" + kind) + bin("C10131") + bin("C100") +
                       bin("C1" + amount_tlv) + bin("C100") + bin("C101" + kind);
    std::string len{static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xff)};
    return "C30" + len + data;
}

// The card request sent at some second from t0 to t1 (the fixture moves the
// manual clock while it waits for a call to end, more often on a loaded
// machine), as hex, or the request built at t0 when none matches.
std::string c30_sent(const std::string &got, const std::string &kind, const std::string &amount_tlv,
                     time_t t0, time_t t1) {
    for (time_t t = t0; t <= t1; t++) {
        if (got == c30_data(kind, amount_tlv, t)) {
            return hex(got);
        }
    }
    return hex(c30_data(kind, amount_tlv, t0));
}

tsx::Card card(const std::function<void(tsx::Card &)> &set = nullptr) {
    tsx::Card c;
    if (set) {
        set(c);
    }
    return c;
}

class XpiEmv : public XpiSim {
  protected:
    void SetUp() override {
        XpiSim::SetUp();
        contact_load = true;
    }
    Calls::Call start(int type, uint64_t amount, uint32_t ifs = 7) {
        return run([&](Calls &c) {
            return QD_dev_payment_start(h, type, amount, false, ifs, -1, nullptr, nullptr, Calls::cb, &c);
        });
    }
    Calls::Call next_pass(uint64_t amount, bool debit) {
        return run([&](Calls &c) {
            return QD_dev_payment_continue(h, amount, debit, nullptr, nullptr, Calls::cb, &c);
        });
    }
    Calls::Call complete(const char *icc) {
        return run([&](Calls &c) { return QD_dev_payment_complete(h, icc, nullptr, Calls::cb, &c); });
    }
};

// The amount prompt, the card request and the second pass's requests, byte
// for byte; the decision byte the card gets for each host answer.
TEST_F(XpiEmv, RequestsByteForByte) {
    open_with(Kind::TCP);
    size_t before = term->received().size();
    time_t t0 = Q_time();
    Calls::Call s = start(1, 1234);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error << log();
    std::vector<std::string> got = received_from(before);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "S00211");
    EXPECT_EQ(got[1], "S01");
    EXPECT_EQ(got[2], "D30" + fs() + "1" + fs() + "0PURCHASE" + fs() + "0$12.34" + fs() + "0INSERT SWIPE" +
                          fs() + "0TAP");
    EXPECT_EQ(hex(got[3]), c30_sent(got[3], "00", "0204D2", t0, Q_time()));

    before = term->received().size();
    ASSERT_EQ(next_pass(1234, false).code, QD_RESULT_SUCCESS);
    got = received_from(before);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(hex(got[0]),
              "433332"
              "0033"
              "C10204D2"
              "C100"
              "C10100C10100C10100C10100C10101C10100C10100E116829F10345F289F419F0D9F0E9F0F9F029F038A919F1E");
    const std::string tags =
        "5F2A82848A919A9C9F069F099F0D9F0E9F0F9F109F1A9F1E9F219F349F359F379F409F419F4C9F53"
        "9F669F6B9F6E9F7C9F089F119F5B9F6C9F6D71729F7C";
    EXPECT_EQ(hex(got[1]), hex("C36") + "00" + hex(std::string(1, static_cast<char>(tags.size() / 2 + 2))) +
                               "E1" + hex(std::string(1, static_cast<char>(tags.size() / 2))) + tags);

    before = term->received().size();
    ASSERT_EQ(complete("8A0230309104AABBCCDD").code, QD_RESULT_SUCCESS);
    got = received_from(before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(hex(got[0]), hex("C34") + "0012" + "C10100" + "C10100" + "E10A" + "8A023030" + "9104AABBCCDD");

    // A refund sends its kind twice; a sale of nothing sends 123.
    for (auto [type, amount, kind, amount_tlv] :
         {std::tuple{2, 500, "20", "0201F4"}, std::tuple{1, 0, "00", "017B"}}) {
        before = term->received().size();
        t0 = Q_time();
        ASSERT_EQ(start(type, amount).code, QD_RESULT_SUCCESS);
        got = received_from(before);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(hex(got[3]), c30_sent(got[3], kind, amount_tlv, t0, Q_time())) << type << " " << amount;
    }
}

TEST(XpiDecision, HostAnswerToCard) {
    struct {
        const char *code;
        int byte;
    } cases[] = {{"3030", 0}, {"3130", 0}, {"5A33", 3}, {"3035", 1}, {"", 1}, {nullptr, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(QD_dev_xpi_host_decision(c.code), c.byte) << (c.code != nullptr ? c.code : "NULL");
    }
}

// A partly approved sale ("10") and an empty host answer reach the card as
// an approval and as "could not go online".
TEST_F(XpiEmv, DecisionOnTheWire) {
    open_with(Kind::TCP);
    struct {
        const char *icc;
        const char *data;
    } cases[] = {{"8A023130", "C10100C10100E1048A023130"}, {"", "C10103C10100E1048A025A33"}};
    for (const auto &c : cases) {
        ASSERT_EQ(start(1, 1000).code, QD_RESULT_SUCCESS);
        ASSERT_EQ(next_pass(1000, false).code, QD_RESULT_SUCCESS);
        size_t before = term->received().size();
        Calls::Call done = complete(c.icc);
        EXPECT_EQ(done.code, QD_RESULT_SUCCESS) << done.error;
        std::vector<std::string> got = received_from(before);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(hex(got[0]).substr(10), c.data) << c.icc;
    }
}

// A chip sale start to end: the card speaks French, takes an online PIN at
// the second pass, and the host sends two scripts (71 first) that the card
// reports in 9F5B.
TEST_F(XpiEmv, ChipSaleWithScriptsLanguageAndPin) {
    open_with(Kind::TCP, [](tsx::Profile &p) {
        p.cards = {card([](tsx::Card &c) {
            c.language = "2";
            c.cvm = "pin";
        })};
    });
    Calls::Call s = start(1, 2500);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error << log();
    EXPECT_EQ(value_of(s, "needcontinue"), "yes");
    EXPECT_EQ(value_of(s, "goonline"), "yes");
    EXPECT_EQ(value_of(s, "language"), QD_lang_to_string(QD_LANG_FR));
    EXPECT_EQ(value_of(s, "rfid"), "");
    EXPECT_NE(value_of(s, "icc").find("4F07A0000000031010"), std::string::npos);
    EXPECT_EQ(value_of(s, "icc").find("C2"), std::string::npos);
    EXPECT_EQ(QD_dev_get_current_language(h), QD_LANG_FR);

    Calls::Call c = next_pass(2500, false);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    EXPECT_EQ(value_of(c, "needcomplete"), "yes");
    EXPECT_EQ(value_of(c, "goonline"), "yes");
    EXPECT_EQ(value_of(c, "ksn"), "FFFF9876543210E00002");
    EXPECT_EQ(value_of(c, "pin"), "B1C2D3E4F5061728");
    const std::string icc = value_of(c, "icc");
    EXPECT_NE(icc.find("4F07A0000000031010"), std::string::npos) << icc; // the first pass's data
    EXPECT_NE(icc.find("9F370411223344"), std::string::npos) << icc;     // opened from E2
    EXPECT_NE(icc.find("9F1A020840"), std::string::npos) << icc;         // from C36
    EXPECT_EQ(icc.find("9FA005"), std::string::npos) << icc;
    EXPECT_FALSE(log().find("B1C2D3E4F5061728") != std::string::npos);

    size_t before = term->received().size();
    Calls::Call f = complete("8A0230307205860300AABB7104860201CC");
    ASSERT_EQ(f.code, QD_RESULT_SUCCESS) << f.error << log();
    std::vector<std::string> got = received_from(before);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "C25710010048602"
                      "01CC");
    EXPECT_EQ(got[1], "C25720010058603"
                      "00AABB");
    EXPECT_EQ(got[2].substr(0, 3), "C34");
    EXPECT_NE(value_of(f, "icc").find("9F5B052000000000"), std::string::npos) << value_of(f, "icc");
    EXPECT_EQ(value_of(f, "icc").find("C2"), std::string::npos);
}

// Without scripts the card answers C2 "00": it stays in the card's data and
// no script results are made up.
TEST_F(XpiEmv, CompleteWithoutScriptsKeepsC2) {
    open_with(Kind::TCP);
    ASSERT_EQ(start(1, 1000).code, QD_RESULT_SUCCESS) << log();
    ASSERT_EQ(next_pass(1000, false).code, QD_RESULT_SUCCESS) << log();
    Calls::Call f = complete("8A023030");
    ASSERT_EQ(f.code, QD_RESULT_SUCCESS) << f.error << log();
    const std::string icc = value_of(f, "icc");
    EXPECT_NE(icc.find("C20100"), std::string::npos) << icc;
    EXPECT_EQ(icc.find("9F5B"), std::string::npos) << icc;
}

// A tap goes online without a second pass at the card; a refund goes
// online only when it is a debit.
TEST_F(XpiEmv, WhoGoesOnline) {
    struct {
        const char *name;
        const char *kind;
        int type;
        bool debit;
        const char *rfid, *goonline, *needcomplete;
    } cases[] = {
        {"tap sale", "tap", 1, false, "yes", "yes", ""},
        {"chip sale", "chip", 1, false, "", "yes", "yes"},
        {"chip refund", "chip", 2, false, "", "", ""},
        {"debit refund", "chip", 2, true, "", "yes", "yes"},
        {"tap debit sale", "tap", 1, true, "yes", "yes", "yes"},
    };
    open_with(Kind::TCP);
    for (const auto &k : cases) {
        term->edit([&](tsx::Profile &p) { p.cards = {card([&](tsx::Card &c) { c.kind = k.kind; })}; });
        Calls::Call s = start(k.type, 1000);
        ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << k.name << ": " << s.error;
        EXPECT_EQ(value_of(s, "rfid"), k.rfid) << k.name;
        Calls::Call c = next_pass(1000, k.debit);
        ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << k.name << ": " << c.error;
        EXPECT_EQ(value_of(c, "goonline"), k.goonline) << k.name;
        EXPECT_EQ(value_of(c, "needcomplete"), k.needcomplete) << k.name;
    }
}

// The card tells how it verified its holder (9F34): not at all, by an
// online PIN, or by the signature the point of sale then asks for.
TEST_F(XpiEmv, CardholderVerification) {
    const std::pair<const char *, const char *> cases[] = {
        {"none", "9F34031F0300"}, {"pin", "9F3403420300"}, {"signature", "9F34031E0300"}};
    open_with(Kind::TCP);
    for (const auto &k : cases) {
        const char *cvm = k.first, *tlv = k.second;
        term->edit([&](tsx::Profile &p) { p.cards = {card([&](tsx::Card &c) { c.cvm = cvm; })}; });
        Calls::Call s = start(1, 1000);
        ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << cvm << ": " << s.error;
        EXPECT_NE(value_of(s, "icc").find(tlv), std::string::npos) << cvm << ": " << value_of(s, "icc");
    }
}

// Every code the terminal may answer a card request with, and a stripe
// answer to the second pass.
TEST_F(XpiEmv, ReplyCodes) {
    struct {
        int code;
        QD_result_t result;
        const char *error;
    } cases[] = {
        {1, QD_RESULT_DEVICE_ERROR, "Invalid command code"},
        {2, QD_RESULT_DEVICE_ERROR, "Invalid format"},
        {3, QD_RESULT_DEVICE_ERROR, "Response has more packets"},
        {4, QD_RESULT_DEVICE_ERROR, "Previous step missing"},
        {5, QD_RESULT_DEVICE_ERROR, "Invalid configuration"},
        {6, QD_RESULT_TIMEOUT, "Timeout"},
        {7, QD_RESULT_TIMEOUT, "Timeout"},
        {8, QD_RESULT_CANCEL, "Canceled"},
        {9, QD_RESULT_DEVICE_ERROR, "Communication with device failed"},
        {10, QD_RESULT_DEVICE_ERROR, "Chip reader failure"},
        {22, QD_RESULT_FAILURE_ICC, "ICC failure"},
        {23, QD_RESULT_CARDREMOVED, "Card removed"},
        {24, QD_RESULT_CARDAPPBLOCKED, "Card blocked"},
        {25, QD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
        {42, QD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
        {26, QD_RESULT_BADREAD, "Bad read"},
        {31, QD_RESULT_FAILURE_CLESS, "Contactless failure"},
        {91, QD_RESULT_CARDDECLINE, "Declined by card"},
        {55, QD_RESULT_DEVICE_ERROR, "Unknown response code (55)"},
    };
    open_with(Kind::TCP);
    for (const auto &k : cases) {
        term->edit([&](tsx::Profile &p) { p.cards = {card([&](tsx::Card &c) { c.entry_code = k.code; })}; });
        Calls::Call s = start(1, 1000);
        EXPECT_EQ(s.code, k.result) << k.code;
        EXPECT_EQ(s.error, k.error) << k.code;
    }
    // The customer cancels at the card prompt.
    term->edit([&](tsx::Profile &p) { p.cards = {card([](tsx::Card &c) { c.kind = "cancel"; })}; });
    Calls::Call s = start(1, 1000);
    EXPECT_EQ(s.code, QD_RESULT_CANCEL);
    // A swiped card answers the chip request with its stripe.
    term->edit([&](tsx::Profile &p) { p.cards = {card([](tsx::Card &c) { c.kind = "fallback"; })}; });
    s = start(1, 1000);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_EQ(value_of(s, "trackdata"),
              "%B4761739001010010^CARD/TEST^29122010000000000000000?;4761739001010010=29122010000000000?");
    EXPECT_EQ(value_of(s, "needcontinue"), "");

    // Code 21 at the second pass.
    term->edit([&](tsx::Profile &p) { p.cards = {card([](tsx::Card &c) { c.continue_code = 21; })}; });
    ASSERT_EQ(start(1, 1000).code, QD_RESULT_SUCCESS);
    Calls::Call c = next_pass(1000, false);
    EXPECT_EQ(c.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(c.error, "Received trackdata response during EMV");
}

// The second pass's data in an E2 with a long length form.
TEST_F(XpiEmv, LongE2Length) {
    open_with(Kind::TCP);
    ASSERT_EQ(start(1, 1000).code, QD_RESULT_SUCCESS);
    std::string inner = bin("9F1A020840") + bin("9F6E") + static_cast<char>(0x7F) + std::string(0x7F, '\x11');
    term->fault("C36", [&] {
        tsx::Fault f;
        f.reply = "C3600" + std::string(2, '\0') + bin("E281") + static_cast<char>(inner.size()) + inner;
        return f;
    }());
    Calls::Call c = next_pass(1000, false);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    EXPECT_NE(value_of(c, "icc").find("9F1A020840"), std::string::npos);
    EXPECT_NE(value_of(c, "icc").find("9F6E7F" + hex(std::string(0x7F, '\x11'))), std::string::npos);
}

// A failed pass clears what the card entry left and the terminal's screen.
TEST_F(XpiEmv, FailedPassCleansUp) {
    open_with(Kind::TCP,
              [](tsx::Profile &p) { p.cards = {card([](tsx::Card &c) { c.continue_code = 9; })}; });
    ASSERT_EQ(start(1, 1000).code, QD_RESULT_SUCCESS);
    size_t before = term->received().size();
    Calls::Call c = next_pass(1000, false);
    EXPECT_EQ(c.code, QD_RESULT_DEVICE_ERROR);
    std::vector<std::string> got = received_from(before);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "S002");
    on_loop(h, [&] {
        EXPECT_FALSE(Q_hash_multi_u64_has(h->driver_state, XPI_CARD_ICC));
        EXPECT_FALSE(Q_hash_multi_u64_has(h->driver_state, XPI_CLESS));
    });
}

// payment_begin reads the card and, for a chip, runs the second pass too;
// on a fresh handle with nobody at the terminal it gives up after the
// card-entry time.
TEST_F(XpiEmv, PaymentBegin) {
    open_with(Kind::PTY);
    Calls::Call b =
        run([&](Calls &c) { return QD_dev_payment_begin(h, 1, 1000, 7, nullptr, nullptr, Calls::cb, &c); });
    ASSERT_EQ(b.code, QD_RESULT_SUCCESS) << b.error << log();
    EXPECT_EQ(value_of(b, "needcontinue"), "");
    EXPECT_EQ(value_of(b, "needcomplete"), "yes");
    EXPECT_EQ(term->received("C32").size(), 1u);
}

TEST_F(XpiEmv, PaymentBeginWithNobodyTimesOut) {
    open_with(Kind::TCP, [](tsx::Profile &p) { p.cards = {card([](tsx::Card &c) { c.kind = "none"; })}; });
    Calls c;
    ASSERT_EQ(QD_dev_payment_begin(h, 1, 1000, 7, nullptr, nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
    // The clock moves only when the test moves it.  It moves once the driver
    // has read the terminal's ACK of C30: a jump while the ACK is still on
    // its way would run out the link's resend wait, and a resend starts the
    // card-entry time over.
    ASSERT_TRUE(answer_read("C30...")) << log();
    // Still waiting a moment before the card-entry time is up.
    Q_clock_advance_ms(149000);
    EXPECT_FALSE(rbat::until([&] { return c.count() > 0; }, std::chrono::milliseconds(200)));
    Calls::Call r = settle(c, 5000);
    EXPECT_EQ(r.code, QD_RESULT_TIMEOUT) << r.error << log();
}

} // namespace
