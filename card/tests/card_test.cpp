// The card built from a request: the request's own type rules, debit and
// Interac, PC level and BIN data, entry modes, fallback, masking.
#include "card_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds cards from request dictionaries and checks what the library derives from them: type, PC
// level, language, entry mode, chip features and receipt fields. Most tests go through the Cards
// fixture, which fixes the clock, prepares the tables and turns a list of fields into a card.
// Rules that depend on table settings are switched on inside the test that needs them. The account
// masking checks stand apart and need neither a card nor tables.
const char *kRanges = "4:16:VISA;5:16:MC;6011:16:DISC;4506:16:VISA;34:15:AMEX;37:15:AMEX";

// A new fixture object is made for each test, so Interac support or an AID row added in one test
// is gone in the next.
class Cards : public ::testing::Test {
  protected:
    // June 2024 lies before the 2512 expiry (December 2025) on the test tracks, so the cards stay
    // unexpired whatever the real date is.
    fx::ManualClock clock{2024, 6};
    fx::Tables t = fx::tables(kRanges, "5:16:MC:2;6011:16:DISC:1");

    // The request dictionary is destroyed on return, so the tests read the card when its request
    // no longer exists.
    fx::Built make(std::initializer_list<std::pair<const char *, std::string>> kv) {
        fx::Dict req = fx::request(kv);
        return fx::create(t.get(), req.get());
    }
};

const std::string kVisaT2 = fx::track2("4111111111111111", "2512", "101");
const std::string kMcT2 = fx::track2("5555555555554444", "2512", "101");
const std::string kDiscT2 = fx::track2("6011111111111117", "2512", "101");

TEST_F(Cards, RequestsWithoutCardData) {
    char err[64] = "";
    // The junk start value shows that a failed create sets the pointer to NULL.
    QC_card_t *c = reinterpret_cast<QC_card_t *>(1);
    EXPECT_EQ(QC_card_create(&c, t.get(), nullptr, nullptr, err, sizeof err), QC_ERR_INVALID_USE);
    EXPECT_EQ(c, nullptr);
    EXPECT_STREQ(err, "Invalid use");
    fx::Dict empty = fx::request({});
    // A missing output pointer is refused before anything is written, and the message buffer may
    // be NULL as well.
    EXPECT_EQ(QC_card_create(nullptr, t.get(), empty.get(), nullptr, nullptr, 0), QC_ERR_INVALID_USE);
    // Empty track data counts as no data, and an expiry date alone does not make a card.
    fx::Built b = make({{"trackdata", ""}, {"expdate", "1225"}});
    EXPECT_EQ(b.rc, QC_ERR_NO_ACCOUNT);
    EXPECT_EQ(b.err, "No account data");
    // A blank account does count as given but is empty once trimmed, hence a different message
    // from the one above.
    EXPECT_EQ(make({{"account", " "}}).err, "Missing account");
}

TEST_F(Cards, TypeRulesOfTheRequest) {
    QC_binranges_set_supports_interac(t.get(), true);
    const std::string interac = fx::track2("4506445006931933", "2512", "120");
    // The PIN cases mark out the debit rule: it takes a swipe with both pin and ksn, or the word
    // pinless. Without a KSN, keyed or tapped, the card keeps its BIN type. Debit also wins over a
    // start date, which on its own would give SWITCH. Debit support is not switched on in these
    // tables, so the rule does not depend on it.
    const struct {
        const char *what;
        std::initializer_list<std::pair<const char *, std::string>> req;
        uint32_t want;
    } cases[] = {
        {"plain swipe", {{"trackdata", kVisaT2}}, QC_CARDTYPE_VISA},
        {"ebt action", {{"trackdata", kVisaT2}, {"action", "EBTsale"}}, QC_CARDTYPE_EBT},
        {"check action", {{"account", "4111111111111111"}, {"action", "checkverify"}}, QC_CARDTYPE_CHECK},
        {"routing number", {{"account", "4111111111111111"}, {"abaroute", "021000021"}}, QC_CARDTYPE_CHECK},
        {"interac service code", {{"trackdata", interac}}, QC_CARDTYPE_INTERAC},
        {"issue number", {{"account", "4111111111111111"}, {"issuenum", "01"}}, QC_CARDTYPE_SWITCH},
        {"start date", {{"account", "4111111111111111"}, {"startdate", "0120"}}, QC_CARDTYPE_SWITCH},
        {"swiped with PIN",
         {{"trackdata", kVisaT2}, {"pin", "0A1B2C3D"}, {"ksn", "FFFF01"}},
         QC_CARDTYPE_VISADEBIT},
        {"pinless", {{"trackdata", kMcT2}, {"pin", "pinless"}}, QC_CARDTYPE_MCDEBIT},
        {"other debit", {{"trackdata", kDiscT2}, {"pin", "0A1B"}, {"ksn", "FF"}}, QC_CARDTYPE_OTHERDEBIT},
        {"debit, start date",
         {{"trackdata", kVisaT2}, {"pin", "0A"}, {"ksn", "FF"}, {"startdate", "0120"}},
         QC_CARDTYPE_VISADEBIT},
        {"PIN without KSN", {{"trackdata", kVisaT2}, {"pin", "0A1B2C3D"}}, QC_CARDTYPE_VISA},
        {"keyed with PIN", {{"account", "4111111111111111"}, {"pin", "0A"}, {"ksn", "FF"}}, QC_CARDTYPE_VISA},
        {"tapped with PIN",
         {{"trackdata", kVisaT2}, {"rfid", "true"}, {"pin", "0A"}, {"ksn", "FF"}},
         QC_CARDTYPE_VISA},
        {"unknown BIN", {{"account", "9999999999999999"}}, 0},
    };
    for (const auto &c : cases) {
        fx::Built b = make(c.req);
        // An unknown BIN still builds a card: rc is 0 and the type is 0.
        ASSERT_EQ(b.rc, 0) << c.what << ": " << b.err;
        EXPECT_EQ(QC_card_cardtype(b.card.get()), c.want) << c.what;
    }
    // Without Interac support the same card is what its BIN says.
    QC_binranges_set_supports_interac(t.get(), false);
    // The temporary card lives until the end of the full statement, so the pointer taken from it
    // is valid during the call.
    EXPECT_EQ(QC_card_cardtype(make({{"trackdata", interac}}).card.get()), QC_CARDTYPE_VISA);
}

TEST_F(Cards, InteracLanguageAndAccountType) {
    QC_binranges_set_supports_interac(t.get(), true);
    // Without a language field the track decides: the one ending in 02 gives fr, the others en. A
    // language in the request wins, so EN-ca turns the 02 track back to en. A tap makes the
    // account type flash even when the request says savings.
    const struct {
        std::string track;
        std::initializer_list<std::pair<const char *, std::string>> more;
        const char *language;
        uint32_t account_type;
        const char *word;
    } cases[] = {
        {fx::track2("4506445006931933", "2512", "120", "00"), {}, "en", QC_ACCOUNT_NONE, "<null>"},
        {fx::track2("4506445006931933", "2512", "220", "02"), {}, "fr", QC_ACCOUNT_NONE, "<null>"},
        {fx::track2("4506445006931933", "2512", "798", "02"), {{"language", "EN-ca"}}, "en", 0, "<null>"},
        {fx::track2("4506445006931933", "2512", "799"), {{"accounttype", "Chequing"}}, "en", 1, "chequing"},
        {fx::track2("4506445006931933", "2512", "120"), {{"accounttype", "checking"}}, "en", 1, "chequing"},
        {fx::track2("4506445006931933", "2512", "120"), {{"accounttype", "savings"}}, "en", 2, "savings"},
        {fx::track2("4506445006931933", "2512", "120"),
         {{"rfid", "Y"}, {"accounttype", "savings"}},
         "en",
         3,
         "flash"},
    };
    for (const auto &c : cases) {
        fx::Dict req = fx::request({{"trackdata", c.track}});
        for (const auto &p : c.more) {
            Q_hash_dict_insert(req.get(), p.first, p.second.c_str());
        }
        fx::Built b = fx::create(t.get(), req.get());
        ASSERT_EQ(b.rc, 0) << b.err;
        EXPECT_EQ(QC_card_cardtype(b.card.get()), QC_CARDTYPE_INTERAC) << c.track;
        EXPECT_EQ(fx::str(QC_card_language(b.card.get())), c.language) << c.track;
        // The plain numbers in the cases are 1 for chequing, 2 for savings and 3 for flash. With
        // no account type the receipt field is absent, not empty.
        EXPECT_EQ(QC_card_account_type(b.card.get()), c.account_type) << c.track;
        EXPECT_EQ(fx::rcpt(b.card.get(), "rcpt_acct_type"), c.word) << c.track;
    }
    // Other cards take only a language the request names.
    EXPECT_EQ(fx::str(QC_card_language(make({{"trackdata", kVisaT2}, {"language", "de"}}).card.get())),
              "<null>");
    // The language is accepted in either letter case and stored in lower case, while de above is
    // not taken at all.
    EXPECT_EQ(fx::str(QC_card_language(make({{"trackdata", kVisaT2}, {"language", "Fr"}}).card.get())), "fr");
}

TEST_F(Cards, PcLevelAndBinData) {
    EXPECT_EQ(QC_card_pclevel(make({{"trackdata", kMcT2}}).card.get()), 2u);
    EXPECT_EQ(QC_card_pclevel(make({{"trackdata", kDiscT2}}).card.get()), 1u);
    // A debit card takes no purchase-card level.
    EXPECT_EQ(QC_card_pclevel(make({{"trackdata", kMcT2}, {"pin", "pinless"}}).card.get()), 0u);

    // The fourth binrange field is the PC level, so this row gives 1 where the fixture's table
    // gives 2 for the same card. The name bank gets the card_ prefix; card_country has it already.
    const char *csv = "binrange,bank,card_country\n5:16:MC:1,First Bank,840\n";
    QC_binranges_t *g = nullptr;
    char err[128];
    ASSERT_EQ(QC_binranges_create_global(&g, strdup(csv), std::strlen(csv), nullptr, err, sizeof err), 0);
    fx::Tables global(g);
    fx::Dict req = fx::request({{"trackdata", kMcT2}});
    // This card is built from the global table alone, not from the fixture's tables.
    fx::Built b = fx::create(g, req.get());
    ASSERT_EQ(b.rc, 0) << b.err;
    EXPECT_EQ(QC_card_pclevel(b.card.get()), 1u);
    Q_hash_dict_t *meta = QC_card_meta(b.card.get());
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(fx::str(Q_hash_dict_get(meta, "card_bank")), "First Bank");
    EXPECT_EQ(fx::str(Q_hash_dict_get(meta, "card_country")), "840");
    // The card keeps its own copy.
    global.reset();
    EXPECT_EQ(fx::str(Q_hash_dict_get(QC_card_meta(b.card.get()), "card_bank")), "First Bank");
    // The fixture's tables have no global rows, so there is no dictionary at all, not an empty
    // one.
    EXPECT_EQ(QC_card_meta(make({{"trackdata", kVisaT2}}).card.get()), nullptr);
}

TEST_F(Cards, EntryModes) {
    // A minimal chip read: the AID in tag 4F and the track 2 equivalent in tag 57, where D
    // separates account and expiry.
    const std::string chip = fx::tlv("4F", "A0000000031010") + fx::tlv("57", "4111111111111111D2512101");
    // The letter depends on the source of the data and two flags. rfid turns C into T and S into
    // R; emv_fallback turns keyed M into G. With both flags on a swipe, fallback wins and the
    // letter is F.
    const struct {
        std::initializer_list<std::pair<const char *, std::string>> req;
        const char *mode;
    } cases[] = {
        {{{"icc", chip}}, "C"},
        {{{"icc", chip}, {"rfid", "1"}}, "T"},
        {{{"account", "4111111111111111"}}, "M"},
        {{{"account", "4111111111111111"}, {"emv_fallback", "1"}}, "G"},
        {{{"trackdata", kVisaT2}}, "S"},
        {{{"trackdata", kVisaT2}, {"rfid", "on"}}, "R"},
        {{{"trackdata", kVisaT2}, {"rfid", "on"}, {"emv_fallback", "1"}}, "F"},
    };
    for (const auto &c : cases) {
        fx::Built b = make(c.req);
        ASSERT_EQ(b.rc, 0) << b.err;
        EXPECT_EQ(fx::rcpt(b.card.get(), "rcpt_entry_mode"), c.mode);
    }
}

TEST_F(Cards, SwipedChipCardsAndFallback) {
    char err[128];
    // The fallback permission comes from AID rows by card type. This row covers VISA alone, so the
    // MC card further down gets none.
    ASSERT_TRUE(QC_binranges_add_raid(t.get(), "aid,cardtype,fallback_allowed\nA0000000031010,VISA,yes\n",
                                      err, sizeof err));
    // The leading 2 of service code 201 marks a chip card. Its middle digit is 0, which keeps the
    // online-only rule out of this case.
    const std::string chip_visa = fx::track2("4111111111111111", "2512", "201");
    fx::Built swiped = make({{"trackdata", chip_visa}, {"emv_fallback", "1"}});
    ASSERT_EQ(swiped.rc, 0) << swiped.err;
    uint32_t f = QC_card_features(swiped.card.get());
    // The mask limits the comparison to the three bits under test, so other features may be set
    // without failing it.
    EXPECT_EQ(f & (QC_FEATURE_CHIP | QC_FEATURE_EMV_FALLBACK | QC_FEATURE_FALLBACK_ALLOWED),
              QC_FEATURE_CHIP | QC_FEATURE_EMV_FALLBACK | QC_FEATURE_FALLBACK_ALLOWED);
    EXPECT_EQ(QC_card_can_standin(swiped.card.get()), QC_STORE_RESULT_FALLBACK);
    EXPECT_EQ(fx::rcpt(swiped.card.get(), "rcpt_entry_mode"), "F");

    // An MC chip card has no fallback row; a tapped stripe is no chip card.
    fx::Built mc = make({{"trackdata", fx::track2("5555555555554444", "2512", "201")}});
    EXPECT_EQ(QC_card_features(mc.card.get()) & (QC_FEATURE_CHIP | QC_FEATURE_FALLBACK_ALLOWED),
              QC_FEATURE_CHIP);
    fx::Built tapped = make({{"trackdata", chip_visa}, {"rfid", "true"}});
    // The track is the same as in the swipe above; the tap alone removes the chip feature.
    EXPECT_EQ(QC_card_features(tapped.card.get()) & QC_FEATURE_CHIP, 0u);
    // Service code x2x: online only.
    fx::Built online_only = make({{"trackdata", fx::track2("4111111111111111", "2512", "120")}});
    EXPECT_EQ(QC_card_can_standin(online_only.card.get()), QC_STORE_RESULT_SERVICE_2);
    EXPECT_EQ(QC_card_can_tab(online_only.card.get()), QC_STORE_RESULT_SERVICE_2);
}

TEST_F(Cards, ContactlessMagstripeReadsTakeChipTags) {
    // Chip tags that come with a tapped stripe arrive in icc_nonemv beside the track data. The AID
    // in tag 4F must reach both the accessor and the receipt.
    fx::Built disc = make({{"trackdata", kDiscT2},
                           {"rfid", "1"},
                           {"icc_nonemv", fx::tlv("4F", "A0000001523010") + fx::tlv("9F6E", "20700000")}});
    ASSERT_EQ(disc.rc, 0) << disc.err;
    EXPECT_EQ(fx::str(QC_card_emv_aid(disc.card.get())), "A0000001523010");
    EXPECT_EQ(fx::rcpt(disc.card.get(), "rcpt_emv_aid"), "A0000001523010");
    // This read has tag 9F70 but no 4F, so a form factor is reported while the AID stays NULL.
    fx::Built amex = make({{"trackdata", fx::track2("378282246310005", "2512", "101")},
                           {"rfid", "1"},
                           {"icc_nonemv", fx::tlv("9F70", "0800")}});
    ASSERT_EQ(amex.rc, 0) << amex.err;
    EXPECT_EQ(fx::rcpt(amex.card.get(), "rcpt_emv_form_factor"), "03");
    EXPECT_EQ(fx::str(QC_card_emv_aid(amex.card.get())), "<null>");
}

TEST(CardMasking, AlwaysMasks) {
    // first and last are the digits to leave readable. If together they cover the whole account,
    // as 4+4 does for eight digits, the request is dropped and the last four remain. Accounts of
    // four digits or fewer still lose their first one, so 1234 becomes X234 and 1 becomes X. A
    // fill of zero is replaced by X.
    const struct {
        const char *account;
        char fill;
        size_t first;
        size_t last;
        const char *want;
    } cases[] = {
        {"4111111111111111", 'X', 0, 4, "XXXXXXXXXXXX1111"},
        {"4111111111111111", '*', 6, 4, "411111******1111"},
        {"41111111", '*', 4, 4, "****1111"}, // nothing left to mask: last four only
        {"4111111111111111", 'X', 16, 0, "XXXXXXXXXXXX1111"},
        {"4111111111111111", 'X', SIZE_MAX, SIZE_MAX, "XXXXXXXXXXXX1111"},
        {"12345", 'X', 2, 3, "X2345"},
        {"1234", 'X', 0, 4, "X234"},
        {"1", 'X', 0, 4, "X"},
        {"4111111111111111", '\0', 0, 4, "XXXXXXXXXXXX1111"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fx::take(QC_card_account_masked(c.account, c.fill, c.first, c.last)), c.want)
            << c.account << " " << c.first << "+" << c.last;
    }
    // With no digits to mask the result is NULL, not an empty string.
    EXPECT_EQ(fx::take(QC_card_account_masked("", 'X', 0, 4)), "<null>");
    EXPECT_EQ(fx::take(QC_card_account_masked(nullptr, 'X', 0, 4)), "<null>");
    // The result is not passed to fx::take, as it is not the caller's to free. An account shorter
    // than four digits comes back whole.
    EXPECT_STREQ(QC_card_account_last4("4111111111111111"), "1111");
    EXPECT_STREQ(QC_card_account_last4("123"), "123");
    EXPECT_EQ(QC_card_account_last4(nullptr), nullptr);
}

TEST_F(Cards, ClearSensitiveKeepsTheRest) {
    // Both tracks arrive joined in one trackdata field, so the track 1 and the track 2 values are
    // filled before the wipe.
    fx::Built b = make({{"trackdata", fx::track1("4111111111111111", "DOE/JOHN", "2512", "101") + kVisaT2}});
    ASSERT_EQ(b.rc, 0) << b.err;
    QC_card_t *c = b.card.get();
    QC_card_clear_sensitive(c);
    // Each of these reads as NULL afterwards, not as an empty string, so callers have to check
    // before use.
    for (const char *v : {QC_card_account(c), QC_card_account_track1(c), QC_card_track1(c), QC_card_track2(c),
                          QC_card_svccode(c), QC_card_svccode_track1(c)}) {
        EXPECT_EQ(v, nullptr);
    }
    // The expiry is kept as MMYY, turned round from the 2512 on the track.
    EXPECT_EQ(fx::str(QC_card_expdate(c)), "1225");
    EXPECT_EQ(fx::str(QC_card_cardholdername(c)), "DOE/JOHN");
    // The type was settled when the card was created, so it outlasts the account it came from.
    EXPECT_EQ(QC_card_cardtype(c), QC_CARDTYPE_VISA);
    // A NULL card is accepted by the wipe and the getters: the two checks answer 1 and the receipt
    // is NULL.
    QC_card_clear_sensitive(nullptr);
    EXPECT_EQ(QC_card_can_standin(nullptr), 1u);
    EXPECT_EQ(QC_card_can_tab(nullptr), 1u);
    EXPECT_EQ(QC_card_rcpt(nullptr), nullptr);
}

} // namespace
