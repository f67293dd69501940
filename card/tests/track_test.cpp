// Track data laid out as ISO/IEC 7813 writes it (track 1 format B and track
// 2), built around public test card numbers; keyed numbers; the mod-10
// check; expiry dates against a set clock.
#include "card_fixtures.h"

#include <gtest/gtest.h>

namespace {

// Card types in these tests come from this table. 30569309025904 is DINERS through 300-305 at 14
// digits, and a number starting with 9 matches nothing.
const char *kTrackRanges = "4:13-19:VISA;51-55:16:MC;34:15:AMEX;37:15:AMEX;6011:16:DISC;3528-3589:16:JCB;"
                           "300-305:14:DINERS;36:14:DINERS";

// Gives each test a clock set to June 2024 and its own copy of the ranges. The usual expiry 2512
// lies after that month; with a later clock the exact feature comparisons would also see
// QC_FEATURE_EXPIRED.
class Tracks : public ::testing::Test {
  protected:
    fx::ManualClock clock{2024, 6};
    fx::Tables t = fx::tables(kTrackRanges);

    // Passes raw track data straight to the library, without a request dictionary, and collects
    // the return code, message and card. b.card takes over the pointer, which stays null when the
    // data is refused, so a test must check rc before it uses the card.
    fx::Built swipe(const std::string &data, bool masked = false) {
        fx::Built b;
        char err[256] = "";
        QC_card_t *c = nullptr;
        b.rc = QC_card_create_trackdata(&c, t.get(), data.c_str(), masked, err, sizeof err);
        b.err = err;
        b.card.reset(c);
        return b;
    }
};

TEST_F(Tracks, BothTracksFillTheCard) {
    const struct {
        const char *pan;
        uint32_t type;
    } cards[] = {
        {"4111111111111111", QC_CARDTYPE_VISA}, {"5555555555554444", QC_CARDTYPE_MC},
        {"378282246310005", QC_CARDTYPE_AMEX},  {"6011111111111117", QC_CARDTYPE_DISC},
        {"3530111333300000", QC_CARDTYPE_JCB},  {"30569309025904", QC_CARDTYPE_DINERS},
    };
    for (const auto &card : cards) {
        // Both tracks carry the same values, so no mismatch flag may appear. The name is padded
        // with blanks, which must be gone when it is read back.
        std::string data = fx::track1(card.pan, "DOE/JOHN Q                ", "2512", "101", "0000000000") +
                           fx::track2(card.pan, "2512", "101", "00000");
        fx::Built b = swipe(data);
        ASSERT_EQ(b.rc, 0) << b.err;
        QC_card_t *c = b.card.get();
        EXPECT_EQ(fx::str(QC_card_account(c)), card.pan);
        EXPECT_EQ(fx::str(QC_card_account_track1(c)), card.pan);
        // Tracks hold the date as YYMM and the card returns MMYY: 2512 becomes 1225.
        EXPECT_EQ(fx::str(QC_card_expdate(c)), "1225");
        EXPECT_EQ(fx::str(QC_card_expdate_track1(c)), "1225");
        EXPECT_EQ(fx::str(QC_card_svccode(c)), "101");
        EXPECT_EQ(fx::str(QC_card_svccode_track1(c)), "101");
        EXPECT_EQ(fx::str(QC_card_cardholdername(c)), "DOE/JOHN Q");
        // The stored track has lost its start and end marks, while track 1 keeps its format letter
        // B.
        EXPECT_EQ(fx::str(QC_card_track2(c)), std::string(card.pan) + "=251210100000");
        EXPECT_EQ(fx::str(QC_card_track1(c)).substr(0, 2), "B" + std::string(card.pan, 1));
        // The whole feature word is compared, so an unexpected finding such as a failed mod-10
        // check breaks the test too. The discretionary flag comes from the digits after the
        // service code.
        EXPECT_EQ(QC_card_features(c), QC_FEATURE_TRACK1 | QC_FEATURE_TRACK2 | QC_FEATURE_DISCRETIONARY);
        EXPECT_EQ(QC_card_cardtype(c), card.type) << card.pan;
        EXPECT_EQ(fx::rcpt(c, "rcpt_entry_mode"), "S");
        EXPECT_EQ(QC_card_can_standin(c), 0u);
        EXPECT_EQ(fx::str(QC_card_parse_warnings(c)), "<null>");
    }
}

TEST_F(Tracks, TrackTwoAloneOrBesideAFailedTrackOne) {
    // Four ways to deliver the same track 2: alone, behind a track 1 that reads just "E", without
    // its marks, and behind a lower-case "e" with '~' as the start mark. The failed track 1 is
    // ignored, and with no digits after the service code no discretionary flag is set.
    for (const char *data : {";4111111111111111=2512101?", "%E?;4111111111111111=2512101?",
                             "4111111111111111=2512101", "%e?~4111111111111111=2512101?"}) {
        fx::Dict req = fx::request({{"trackdata", data}});
        fx::Built b = fx::create(t.get(), req.get());
        ASSERT_EQ(b.rc, 0) << data << ": " << b.err;
        EXPECT_EQ(fx::str(QC_card_account(b.card.get())), "4111111111111111");
        EXPECT_EQ(fx::str(QC_card_expdate(b.card.get())), "1225");
        EXPECT_EQ(fx::str(QC_card_svccode(b.card.get())), "101");
        EXPECT_EQ(QC_card_features(b.card.get()), QC_FEATURE_TRACK2) << data;
        EXPECT_EQ(fx::str(QC_card_track1(b.card.get())), "<null>");
    }
}

TEST_F(Tracks, NonFinancialTrackOneGivesNoAccount) {
    // Track 1 starts with A instead of B, so it is stored as text but yields no account and no
    // name. Account and service code come from track 2.
    fx::Built b = swipe("%ALOYALTY MEMBER 0012345?" + fx::track2("5555555555554444", "2612", "201"));
    ASSERT_EQ(b.rc, 0) << b.err;
    QC_card_t *c = b.card.get();
    EXPECT_EQ(fx::str(QC_card_track1(c)), "ALOYALTY MEMBER 0012345");
    EXPECT_EQ(fx::str(QC_card_account_track1(c)), "<null>");
    EXPECT_EQ(fx::str(QC_card_account(c)), "5555555555554444");
    EXPECT_EQ(fx::str(QC_card_cardholdername(c)), "<null>");
    // Service code 2xx on a swiped card marks a chip card.
    EXPECT_EQ(QC_card_features(c), QC_FEATURE_TRACK1 | QC_FEATURE_TRACK2 | QC_FEATURE_CHIP);
}

TEST_F(Tracks, MismatchedTracksAreFlagged) {
    // Both the account and the year differ. The card takes its main values from track 2 (2612, so
    // 1226), and the track 1 expiry stays readable through its own accessor.
    fx::Built b = swipe(fx::track1("4111111111111111", "A/B", "2512", "101") +
                        fx::track2("4012888888881881", "2612", "101"));
    ASSERT_EQ(b.rc, 0) << b.err;
    // The mask cuts the feature word down to the two mismatch bits; other flags are not examined
    // here.
    EXPECT_EQ(QC_card_features(b.card.get()) & 0x600u,
              QC_FEATURE_ACCOUNT_MISMATCH | QC_FEATURE_EXPDATE_MISMATCH);
    EXPECT_EQ(fx::str(QC_card_account(b.card.get())), "4012888888881881");
    EXPECT_EQ(fx::str(QC_card_expdate(b.card.get())), "1226");
    EXPECT_EQ(fx::str(QC_card_expdate_track1(b.card.get())), "1225");
}

TEST_F(Tracks, MaskedTracksKeepTheirMask) {
    // Masking covers the middle of the account, the service code and the discretionary digits, but
    // not the expiry.
    fx::Built b = swipe(fx::track1("411111******1111", "DOE/JOHN", "2512", "***") +
                            fx::track2("411111******1111", "2512", "***", "****"),
                        true);
    ASSERT_EQ(b.rc, 0) << b.err;
    QC_card_t *c = b.card.get();
    EXPECT_EQ(fx::str(QC_card_account(c)), "411111******1111");
    EXPECT_EQ(QC_card_features(c), QC_FEATURE_MASKED | QC_FEATURE_TRACK1 | QC_FEATURE_TRACK2 |
                                       QC_FEATURE_DISCRETIONARY); // no mod-10 finding
    // A masked service code is reported as missing, not as "***". The card type still resolves,
    // from the six leading digits left visible.
    EXPECT_EQ(fx::str(QC_card_svccode(c)), "<null>");
    EXPECT_EQ(QC_card_cardtype(c), QC_CARDTYPE_VISA);
}

TEST_F(Tracks, LengthLimits) {
    // Padded to 26 characters so that the longest track 1 adds up: B, 16 digits, a caret, 26 for
    // the name, a caret, 4 for the date, 3 for the service code and 24 zeros make 76.
    const std::string name26 = "CARDHOLDER/TEST NAME      ";
    const std::string pan19 = "6011000000000000004";
    std::string t1max = fx::track1("4111111111111111", name26, "2512", "101", std::string(24, '0'));
    // Checks the helper's layout before the limit is tested; the extra 2 are the start and end
    // marks, which do not count towards the limit.
    ASSERT_EQ(t1max.size(), 76u + 2);
    fx::Built ok1 = swipe(t1max);
    ASSERT_EQ(ok1.rc, 0) << ok1.err;
    EXPECT_EQ(QC_card_features(ok1.card.get()) & QC_FEATURE_TRACK1, QC_FEATURE_TRACK1);

    // One digit more makes 77. Beside a good track 2 this is a warning, and the track 1 bit is
    // missing from the features.
    std::string t1long = fx::track1("4111111111111111", name26, "2512", "101", std::string(25, '0'));
    fx::Built warn = swipe(t1long + fx::track2("4111111111111111", "2512", "101"));
    ASSERT_EQ(warn.rc, 0) << warn.err;
    EXPECT_EQ(QC_card_features(warn.card.get()) & 0x60u, QC_FEATURE_TRACK2);
    EXPECT_EQ(fx::str(QC_card_parse_warnings(warn.card.get())), "track1 length max 76 but 77 provided");

    // 19 digits, the separator, 4 for the date, 3 for the service code and 11 zeros make 38.
    std::string t2max = fx::track2(pan19, "2512", "101", std::string(11, '0'));
    ASSERT_EQ(t2max.size(), 38u + 2);
    fx::Built ok2 = swipe(t2max);
    ASSERT_EQ(ok2.rc, 0) << ok2.err;
    EXPECT_EQ(fx::str(QC_card_account(ok2.card.get())), pan19);

    // With no other track to fall back on, 39 characters refuse the card, and the message arrives
    // as an error instead of a warning.
    fx::Built too_long = swipe(fx::track2(pan19, "2512", "101", std::string(12, '0')));
    EXPECT_EQ(too_long.rc, QC_ERR_TRACK);
    EXPECT_EQ(too_long.err, "track2 length max 38 but 39 provided");
    EXPECT_EQ(too_long.card, nullptr);
}

TEST_F(Tracks, TrackErrors) {
    // Lengths in the messages leave out the start and end marks: ";4111=25?" is reported as 7, and
    // "%BX^Y?" as 4 with its B counted.
    const struct {
        std::string data;
        // Chooses the masked rules: digits at both ends of the account, one mask character used
        // throughout the middle, and an expiry that stays readable. "4111XX**XXXX1111" mixes two
        // mask characters and is refused.
        bool masked;
        const char *message;
    } cases[] = {
        {"%B4111111111111111DOE/JOHN2512101?", false, "track1 missing first '^'"},
        {"%B4111111111111111^DOE/JOHN2512101?", false, "track1 missing second '^'"},
        {"%B4111111111111111^DOE^JOHN^2512101?", false, "track1 cannot have more than 2 '^'"},
        {"%B4111111111111111^DOE/JOHN^251?", false, "track1 missing expiration date"},
        {"%B4111111111111111^DOE/JOHN^251210?", false, "track1 missing service code"},
        {"%B4111111111111111^DOE/JOHN^25X2101?", false, "track1 expiration date is not numeric"},
        {"%B4111111111111111^DOE/JOHN^2512X01?", false, "track1 service code is not numeric"},
        {"%B4111^DOE/JOHN^2512101?", false, "track1 account length min 8 but 4 provided"},
        {"%B" + std::string(33, '4') + "^D^2512101?", false, "track1 account length max 32 but 33 provided"},
        {"%B4111 1111  1111 1111^D^2512101?", false,
         "track1 account number must not contain more than one space in a row"},
        {"%B4 1 1 1 111111111111^D^2512101?", false, "track1 card can contain at most 3 spaces"},
        {"%B41111111A1111111^D^2512101?", false, "track1 account number is not all numerics or spaces"},
        {"%BX^Y?", false, "track1 length min 12 but 4 provided"},
        {";4111111111111111=2512=101?", false, "track2 may only have one '='"},
        {";4111111111111111=2512A01?", false, "track2 may only contain numerics"},
        {";4111=25?", false, "track2 length min 8 but 7 provided"},
        {"%B41X1XXXXXXXX1111^DOE^2512101?", true, "track1 account prefix is not numeric"},
        {";4111XXXXXXXX11X1=2512?", true, "track2 account suffix is not numeric"},
        {";4111XX**XXXX1111=2512?", true, "track2 account masking character is not consistent"},
        {";4111XXXXXXXX1111=XX12?", true, "track2 expiration date must not be masked"},
        {";4111XXXXXXXX1111=2512101X*X?", true, "track2 inconsistent masking"},
        {"12?", false, "neither track1 nor track2 found in data"},
        {"%E?;E?", false, "neither track1 nor track2 found in data"},
    };
    for (const auto &c : cases) {
        const std::string &data = c.data;
        fx::Built b = swipe(data, c.masked);
        EXPECT_EQ(b.rc, QC_ERR_TRACK) << data;
        EXPECT_EQ(b.err, c.message) << data;
        EXPECT_EQ(b.card, nullptr);
    }
    // Empty data counts as a wrong call and has its own return code, unlike data in which no track
    // is found.
    fx::Built empty = swipe("");
    EXPECT_EQ(empty.rc, QC_ERR_INVALID_USE);
    // A bad track beside a good one is a warning, not a failure.
    fx::Built warned = swipe("%B4111111111111111^DOE/JOHN2512101?;4111111111111111=2512101?");
    ASSERT_EQ(warned.rc, 0);
    // The warning has the same text that the same track gives as an error when it stands alone.
    EXPECT_EQ(fx::str(QC_card_parse_warnings(warned.card.get())), "track1 missing second '^'");
}

// Counting from the right, every second digit is doubled, less 9 if that exceeds 9, and the sum
// must be a multiple of 10. 79927398713 sums to 70 and passes; with a final 0 it sums to 67 and
// fails. All zeros sum to 0, so they pass.
TEST_F(Tracks, LuhnVectors) {
    const struct {
        const char *pan;
        bool valid;
    } cases[] = {
        {"4111111111111111", true},  {"4012888888881881", true},  {"5555555555554444", true},
        {"378282246310005", true},   {"6011111111111117", true},  {"6011000990139424", true},
        {"3530111333300000", true},  {"30569309025904", true},    {"79927398713", true},
        {"4111111111111112", false}, {"4111111111111121", false}, {"5555555555554440", false},
        {"378282246310006", false},  {"79927398710", false},      {"0000000000000000", true},
    };
    for (const auto &c : cases) {
        QC_card_t *card = nullptr;
        char err[128] = "";
        // A failed mod-10 check does not refuse the number: creation must return 0 for the invalid
        // rows too, and the result shows up just as a feature flag.
        ASSERT_EQ(QC_card_create_account(&card, t.get(), c.pan, false, err, sizeof err), 0) << c.pan << err;
        fx::Card owner(card);
        EXPECT_EQ((QC_card_features(card) & QC_FEATURE_MOD10_FAILED) == 0, c.valid) << c.pan;
    }
}

TEST_F(Tracks, KeyedNumbersAreDigitsOnly) {
    // Spaces are dropped but hyphens are refused. Eight digits are enough and seven are not. Mask
    // characters need the masked flag and must all be the same. Blanks alone count as no account,
    // with a separate code. The literal with \x01 is split because a hex escape would swallow the
    // digits after it.
    const struct {
        const char *account;
        bool masked;
        int rc;
        const char *stored;
    } cases[] = {
        {"4111 1111 1111 1111", false, 0, "4111111111111111"},
        {"4111111A11111111", false, QC_ERR_ACCOUNT_INVALID, nullptr},
        {"4111111\x01"
         "11111111",
         false, QC_ERR_ACCOUNT_INVALID, nullptr},
        {"4111-1111-1111-1111", false, QC_ERR_ACCOUNT_INVALID, nullptr},
        {"411111XXXXXX1111", true, 0, "411111XXXXXX1111"},
        {"411111XX**XX1111", true, QC_ERR_ACCOUNT_INVALID, nullptr},
        {"411111XXXXXX1111", false, QC_ERR_ACCOUNT_INVALID, nullptr},
        {"4111111", false, QC_ERR_ACCOUNT_INVALID, nullptr},
        {"12345678", false, 0, "12345678"},
        {"41111111111111111111111111111111111111111", false, QC_ERR_ACCOUNT_INVALID, nullptr},
        {"   ", false, QC_ERR_NO_ACCOUNT, nullptr},
    };
    for (const auto &c : cases) {
        QC_card_t *card = nullptr;
        char err[128] = "";
        EXPECT_EQ(QC_card_create_account(&card, t.get(), c.account, c.masked, err, sizeof err), c.rc)
            << c.account;
        fx::Card owner(card);
        // A refused number leaves card null, and fx::str turns null into text on both sides, so
        // those rows compare equal as well.
        EXPECT_EQ(fx::str(QC_card_account(card)), fx::str(c.stored)) << c.account;
        if (c.rc == 0) {
            // Looks at the keyed and masked bits alone, because numbers such as 12345678, whose
            // mod-10 sum is 34, may carry other findings.
            EXPECT_EQ(QC_card_features(card) & (QC_FEATURE_KEYED | QC_FEATURE_MASKED),
                      QC_FEATURE_KEYED | (c.masked ? QC_FEATURE_MASKED : 0u));
            EXPECT_EQ(fx::rcpt(card, "rcpt_entry_mode"), "M");
        }
    }
}

TEST_F(Tracks, KeyedExpiryIsNormalisedBeforeItIsChecked) {
    // Blanks, slashes, hyphens and backslashes are taken out first, and exactly four digits must
    // remain: "1/25" leaves three and "07 / 2025" leaves six. The month is checked after that, so
    // 1325 and 0025 get a different message.
    const struct {
        const char *expdate;
        int rc;
        const char *stored; // or the message
    } cases[] = {
        {"12/25", 0, "1225"},
        {"12-25", 0, "1225"},
        {" 12 \\ 25 ", 0, "1225"},
        {"1225", 0, "1225"},
        {"", 0, "<null>"},
        {"1/25", QC_ERR_EXPDATE, "Invalid expiration date (use MMYY)"},
        {"07 / 2025", QC_ERR_EXPDATE, "Invalid expiration date (use MMYY)"},
        {"12/2025", QC_ERR_EXPDATE, "Invalid expiration date (use MMYY)"},
        {"AB/CD", QC_ERR_EXPDATE, "Invalid expiration date (use MMYY)"},
        {"1325", QC_ERR_EXPDATE, "Expdate invalid format"},
        {"0025", QC_ERR_EXPDATE, "Expdate invalid format"},
    };
    for (const auto &c : cases) {
        fx::Dict req = fx::request({{"account", "4111111111111111"}, {"expdate", c.expdate}});
        fx::Built b = fx::create(t.get(), req.get());
        EXPECT_EQ(b.rc, c.rc) << c.expdate;
        // The stored column is the date for accepted rows and the message for refused ones, so the
        // card is not touched when there is none.
        EXPECT_EQ(c.rc == 0 ? fx::str(QC_card_expdate(b.card.get())) : b.err, c.stored) << c.expdate;
    }
    // A card of unknown type or a gift card drops an expiry it cannot read.
    fx::Tables gift = fx::tables("6035:16:GIFT");
    // The first number falls in the gift range and the second in no range. The same 1325 that
    // refuses a VISA card is dropped here, and the card is created without an expiry.
    for (const char *pan : {"6035111111111111", "9999999999999999"}) {
        fx::Dict req = fx::request({{"account", pan}, {"expdate", "1325"}});
        fx::Built b = fx::create(gift.get(), req.get());
        ASSERT_EQ(b.rc, 0) << pan << b.err;
        EXPECT_EQ(fx::str(QC_card_expdate(b.card.get())), "<null>");
    }
}

TEST_F(Tracks, ExpiryAgainstTheCurrentMonth) {
    // A card is good through its printed month, so 0624 still holds in June 2024. The year counts
    // before the month: 0125 is later than 0624. Years are read as 20yy, which makes 0100 long
    // expired and 1299 valid.
    const struct {
        const char *expdate;
        bool expired;
    } cases[] = {{"0524", true}, {"0624", false}, {"0125", false},
                 {"1223", true}, {"0100", true},  {"1299", false}};
    for (const auto &c : cases) {
        fx::Dict req = fx::request({{"account", "4111111111111111"}, {"expdate", c.expdate}});
        fx::Built b = fx::create(t.get(), req.get());
        ASSERT_EQ(b.rc, 0) << b.err;
        EXPECT_EQ((QC_card_features(b.card.get()) & QC_FEATURE_EXPIRED) != 0, c.expired) << c.expdate;
        EXPECT_EQ((QC_card_can_standin(b.card.get()) & QC_STORE_RESULT_EXPIRED) != 0, c.expired) << c.expdate;
    }
}

TEST_F(Tracks, EncryptedDataUsesTheMaskedPart) {
    // The part before the bar is a masked track 2 and is parsed as such; the part after it is the
    // encrypted data. The track says 2512 and the request says 01/26, so the two dates can be told
    // apart.
    fx::Dict req =
        fx::request({{"e_trackdata", fx::track2("411111******1111", "2512", "101") + "|8C1F0A77E2"},
                     {"expdate", "01/26"}});
    fx::Built b = fx::create(t.get(), req.get());
    ASSERT_EQ(b.rc, 0) << b.err;
    EXPECT_EQ(fx::str(QC_card_account(b.card.get())), "411111******1111");
    EXPECT_EQ(fx::str(QC_card_expdate(b.card.get())), "0126"); // the request's expiry wins for masked data
    // Comparing with the mask itself requires both of its bits to be set, not just one of them.
    EXPECT_EQ(QC_card_features(b.card.get()) & 0x1800u, 0x1800u);
    EXPECT_EQ(QC_card_cardtype(b.card.get()), QC_CARDTYPE_VISA);

    // Without a bar the masked part cannot be told from the encrypted one, so the data is refused
    // even though the track itself is well formed.
    fx::Dict no_bar = fx::request({{"e_trackdata", fx::track2("411111******1111", "2512", "101")}});
    fx::Built bad = fx::create(t.get(), no_bar.get());
    EXPECT_EQ(bad.rc, QC_ERR_TRACK);
    EXPECT_EQ(bad.err, "Missing masked trackdata");

    // An encrypted keyed account uses the same layout with a bar. Its 16 characters and visible
    // 6011 prefix give DISC, and the blanks around the name are trimmed.
    fx::Dict acct = fx::request({{"e_account", "601100******0004|0FAE19"}, {"cardholdername", " J DOE "}});
    fx::Built keyed = fx::create(t.get(), acct.get());
    ASSERT_EQ(keyed.rc, 0) << keyed.err;
    EXPECT_EQ(QC_card_cardtype(keyed.card.get()), QC_CARDTYPE_DISC);
    EXPECT_EQ(fx::str(QC_card_cardholdername(keyed.card.get())), "J DOE");
    fx::Dict acct_bad = fx::request({{"e_account", "601100******0004"}});
    EXPECT_EQ(fx::create(t.get(), acct_bad.get()).err, "Missing masked account data");
}

} // namespace
