// Chip data: TLV built in the test by its own encoder, the TVR bits against
// the refusal bits, CVM and cryptogram codes, tag 57, text tags, form
// factors and later chip data.
#include "card_fixtures.h"

#include <gtest/gtest.h>

namespace {

const char *kChipRanges = "4:16:VISA;5:16:MC;34:15:AMEX;37:15:AMEX;6011:16:DISC";
const char *kChipRaids = "aid,cardtype,display_name,is_contactless\n"
                         "A0000000031010,VISA,Visa Credit,\n"
                         "A0000000031010,VISA,Visa Tap,yes\n"
                         "A0000000032010,VISA,Visa Electron,\n"
                         "A0000000041010,MC,Mastercard,\n"
                         "A00000002501,AMEX,American Express,\n"
                         "A0000000042203,OTHERDEBIT,US Debit,\n";

const std::string kVisaAid = "A0000000031010";
// Track 2 equivalent data: PAN, "D", YYMM, service code, discretionary
// digit, "F" pad to a whole byte.
const std::string kVisa57 = "4111111111111111D25121011F";

class Chip : public ::testing::Test {
  protected:
    fx::ManualClock clock{2024, 6};
    fx::Tables t = fx::tables(kChipRanges, nullptr, kChipRaids);

    static std::string icc(const std::string &extra, const std::string &aid = kVisaAid,
                           const std::string &t57 = kVisa57) {
        std::string s;
        if (!aid.empty()) {
            s += fx::tlv("4F", aid);
        }
        if (!t57.empty()) {
            s += fx::tlv("57", t57);
        }
        return s + extra;
    }

    fx::Built read(const std::string &data,
                   std::initializer_list<std::pair<const char *, std::string>> more = {}) {
        fx::Dict req = fx::request({{"icc", data}});
        for (const auto &p : more) {
            Q_hash_dict_insert(req.get(), p.first, p.second.c_str());
        }
        return fx::create(t.get(), req.get());
    }
};

TEST_F(Chip, ChipDataFillsTheCardAndReceipt) {
    std::string data =
        icc(fx::tlv("9F12", fx::hex_of("VISA CREDIT")) + fx::tlv("5F20", fx::hex_of("DOE/JOHN  ")) +
            fx::tlv("5F2D", fx::hex_of("enfr")) + fx::tlv("95", "0000000000") + fx::tlv("9B", "E800") +
            fx::tlv("9F34", "1E0300") + fx::tlv("9F27", "80") + fx::tlv("9F26", "1122334455667788") +
            fx::tlv("9F10", "06010A03A00000"));
    // Wrapped in a template, as a response message would carry it.
    for (const std::string &d : {data, fx::tlv("77", data)}) {
        fx::Built b = read(d);
        ASSERT_EQ(b.rc, 0) << b.err;
        QC_card_t *c = b.card.get();
        EXPECT_EQ(fx::str(QC_card_account(c)), "4111111111111111");
        EXPECT_EQ(fx::str(QC_card_track2(c)), "4111111111111111=25121011");
        EXPECT_EQ(fx::str(QC_card_expdate(c)), "1225");
        EXPECT_EQ(fx::str(QC_card_svccode(c)), "101");
        EXPECT_EQ(fx::str(QC_card_cardholdername(c)), "DOE/JOHN");
        EXPECT_EQ(fx::str(QC_card_language(c)), "en");
        EXPECT_EQ(fx::str(QC_card_emv_aid(c)), kVisaAid);
        EXPECT_EQ(QC_card_features(c),
                  QC_FEATURE_CHIP | QC_FEATURE_ICC | QC_FEATURE_TRACK2 | QC_FEATURE_DISCRETIONARY);
        EXPECT_EQ(QC_card_cardtype(c), QC_CARDTYPE_VISA);
        EXPECT_EQ(QC_card_emv_cvm(c), static_cast<uint32_t>(QC_CVM_SIG));
        EXPECT_EQ(QC_card_emv_cryptogram_type(c), static_cast<uint32_t>(QC_CRYPTOGRAM_ARQC));
        EXPECT_EQ(QC_card_can_standin(c), 0u);
        EXPECT_EQ(fx::rcpt(c, "rcpt_emv_name"), "VISA CREDIT");
        EXPECT_EQ(fx::rcpt(c, "rcpt_emv_aid"), kVisaAid);
        EXPECT_EQ(fx::rcpt(c, "rcpt_emv_tvr"), "<null>"); // an all-zero TVR is not printed
        EXPECT_EQ(fx::rcpt(c, "rcpt_emv_tsi"), "<null>");
        EXPECT_EQ(fx::rcpt(c, "rcpt_emv_cvm"), "sig");
        EXPECT_EQ(fx::rcpt(c, "rcpt_emv_actype"), "ARQC");
        EXPECT_EQ(fx::rcpt(c, "rcpt_emv_ac"), "1122334455667788");
        EXPECT_EQ(fx::rcpt(c, "rcpt_emv_iad"), "06010A03A00000");
        EXPECT_EQ(fx::rcpt(c, "rcpt_entry_mode"), "C");
        EXPECT_EQ(fx::rcpt(c, "rcpt_emv_pinbypass"), "<null>");
    }
}

TEST_F(Chip, TvrBitsOneByOne) {
    struct Want {
        int byte;
        unsigned bit;
        uint32_t standin;
        uint32_t tab;
    };
    const Want table[] = {
        {0, 0x80, 0x2, 0},
        {0, 0x40, 0x2000, 0x2000},
        {0, 0x20, 0x1000, 0x1000},
        {0, 0x10, 0x80000, 0x80000},
        {0, 0x08, 0x4000, 0x4000},
        {0, 0x04, 0x8000, 0x8000},
        {0, 0x02, 0x10000, 0x10000},
        {1, 0x40, 0x20000, 0x20000},
        {1, 0x20, 0x40000, 0x40000},
        {1, 0x10, 0x100000, 0x100000},
        {2, 0x80, 0x20, 0x20},
        {2, 0x40, 0x40, 0x40},
        {2, 0x20, 0x200000, 0x200000},
        {2, 0x10, 0x8, 0x8},
        {2, 0x08, 0x10, 0x10},
        {2, 0x04, 0x4, 0},
        {3, 0x20, 0x400000, 0x400000},
    };
    for (int byte = 0; byte < 5; ++byte) {
        for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
            unsigned char tvr[5] = {};
            tvr[byte] = static_cast<unsigned char>(bit);
            char hex[11];
            std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X", tvr[0], tvr[1], tvr[2], tvr[3], tvr[4]);
            Want want{byte, bit, 0, 0};
            for (const auto &w : table) {
                if (w.byte == byte && w.bit == bit) {
                    want = w;
                }
            }
            fx::Built b = read(icc(fx::tlv("95", hex) + fx::tlv("9B", "E800")));
            ASSERT_EQ(b.rc, 0) << hex << b.err;
            EXPECT_EQ(QC_card_can_standin(b.card.get()), want.standin) << hex;
            EXPECT_EQ(QC_card_can_tab(b.card.get()), want.tab) << hex;
            EXPECT_EQ(fx::rcpt(b.card.get(), "rcpt_emv_tvr"), hex);
            EXPECT_EQ(fx::rcpt(b.card.get(), "rcpt_emv_tsi"), "E800");
            const bool bypass = byte == 2 && bit == 0x08;
            EXPECT_EQ((QC_card_features(b.card.get()) & QC_FEATURE_PIN_BYPASS) != 0, bypass) << hex;
            EXPECT_EQ(fx::rcpt(b.card.get(), "rcpt_emv_pinbypass"), bypass ? "true" : "<null>") << hex;
        }
    }
}

TEST_F(Chip, CvmCodes) {
    const struct {
        const char *cvm;
        bool contactless;
        bool bypass;
        uint32_t want;
        const char *word;
    } cases[] = {
        {"1E0300", false, false, QC_CVM_SIG, "sig"},
        {"5E0300", false, false, QC_CVM_SIG, "sig"}, // the high bits are not the method
        {"1F0302", false, false, QC_CVM_NONE, "none"},
        {"410302", false, false, QC_CVM_PIN, "pin"},
        {"040002", false, false, QC_CVM_PIN, "pin"},
        {"010002", true, false, QC_CVM_CDCVM, "cdcvm"},
        {"010002", false, true, QC_CVM_NONE, "none"},
        {"420302", false, false, QC_CVM_ONLINEPIN, "pin"},
        {"420302", false, true, QC_CVM_NONE, "none"},
        {"030002", false, false, QC_CVM_PINSIG, "pinsig"},
        {"050002", false, true, QC_CVM_SIG, "sig"},
        {"000000", false, false, QC_CVM_SKIPPED, "skipped"},
        {"3f0000", false, false, QC_CVM_SKIPPED, "skipped"},
        {"3F0002", false, false, QC_CVM_UNKNOWN, "unknown"},
        {"060002", false, false, QC_CVM_UNKNOWN, "unknown"},
        // A failed method did not verify the cardholder.
        {"420301", false, false, QC_CVM_UNKNOWN, "unknown"},
        {"410301", false, false, QC_CVM_UNKNOWN, "unknown"},
        {"030001", false, false, QC_CVM_UNKNOWN, "unknown"},
        {"010001", true, false, QC_CVM_UNKNOWN, "unknown"},
        {"420301", false, true, QC_CVM_NONE, "none"},
    };
    for (const auto &c : cases) {
        std::string extra = fx::tlv("9F34", c.cvm) + (c.contactless ? fx::tlv("9F39", "07") : "");
        fx::Built b = read(icc(extra), {{"pinbypass", c.bypass ? "yes" : "no"}});
        ASSERT_EQ(b.rc, 0) << b.err;
        EXPECT_EQ(QC_card_emv_cvm(b.card.get()), c.want) << c.cvm;
        EXPECT_EQ(fx::rcpt(b.card.get(), "rcpt_emv_cvm"), c.word) << c.cvm;
    }
    fx::Built none = read(icc(""));
    EXPECT_EQ(fx::rcpt(none.card.get(), "rcpt_emv_cvm"), "<null>");
}

TEST_F(Chip, CryptogramCodes) {
    const struct {
        const char *cid;
        uint32_t want;
        const char *word;
        bool flag40;
    } cases[] = {
        {"00", QC_CRYPTOGRAM_AAC, "AAC", false},     {"40", QC_CRYPTOGRAM_TC, "TC", true},
        {"41", QC_CRYPTOGRAM_TC, "TC", false},       {"80", QC_CRYPTOGRAM_ARQC, "ARQC", false},
        {"C0", QC_CRYPTOGRAM_NONE, "<null>", false},
    };
    for (const auto &c : cases) {
        fx::Built b = read(icc(fx::tlv("9F27", c.cid)));
        ASSERT_EQ(b.rc, 0) << b.err;
        EXPECT_EQ(QC_card_emv_cryptogram_type(b.card.get()), c.want) << c.cid;
        EXPECT_EQ(fx::rcpt(b.card.get(), "rcpt_emv_actype"), c.word) << c.cid;
        EXPECT_EQ((QC_card_features(b.card.get()) & QC_FEATURE_CID_40) != 0, c.flag40) << c.cid;
    }
}

TEST_F(Chip, ChipErrors) {
    const struct {
        std::string data;
        bool partial;
        int rc;
        const char *message;
    } cases[] = {
        // The parser's own message follows the prefix.
        {"ZZ", false, QC_ERR_ICC, "Failed to parse ICC data: "},
        {"9F", false, QC_ERR_ICC, "Failed to parse ICC data: "},
        {"4F08A00000000310", false, QC_ERR_ICC, "Failed to parse ICC data: "},
        {icc(fx::tlv("95", "00000000")), false, QC_ERR_ICC, "ICC parse failed: TVR parse failed"},
        {icc("", ""), false, QC_ERR_AID_MISSING, "ICC parse failed: AID missing"},
        {icc("", "A0000000"), false, QC_ERR_AID_SHORT, "ICC parse failed: AID too short"},
        {icc("", kVisaAid, ""), false, QC_ERR_TRACK, "ICC parse failed: Track 2 equivalent data missing"},
        {icc("", kVisaAid, "4111D25121"), false, QC_ERR_TRACK, "track2 account length min 8 but 4 provided"},
        {icc(fx::tlv("9F27", "80"), "", ""), true, 0, ""},
        {icc("", "A0000000", ""), true, 0, ""},
    };
    for (const auto &c : cases) {
        fx::Built b = read(c.data, {{"partial_read", c.partial ? "true" : ""}});
        EXPECT_EQ(b.rc, c.rc) << c.data;
        std::string want = c.message;
        if (want.size() > 2 && want.substr(want.size() - 2) == ": ") {
            EXPECT_GT(b.err.size(), want.size()) << c.data;
            EXPECT_EQ(b.err.substr(0, want.size()), want) << c.data;
        } else {
            EXPECT_EQ(b.err, want) << c.data;
        }
    }
    fx::Built flag = read("true");
    ASSERT_EQ(flag.rc, 0);
    EXPECT_EQ(QC_card_features(flag.card.get()), QC_FEATURE_CHIP | QC_FEATURE_ICC | QC_FEATURE_TRACK2);
}

TEST_F(Chip, TextTagsAreDecoded) {
    // 50 when 9F12 is missing, trimmed.
    fx::Built b50 = read(icc(fx::tlv("50", fx::hex_of("Visa Debit  \x01"))));
    EXPECT_EQ(fx::rcpt(b50.card.get(), "rcpt_emv_name"), "Visa Debit");
    // Neither: the display name of the AID's row, contact or contactless.
    fx::Built contact = read(icc(fx::tlv("9F06", kVisaAid)));
    EXPECT_EQ(fx::rcpt(contact.card.get(), "rcpt_emv_name"), "Visa Credit");
    fx::Built tap = read(icc(fx::tlv("9F06", kVisaAid) + fx::tlv("9F39", "07")));
    EXPECT_EQ(fx::rcpt(tap.card.get(), "rcpt_emv_name"), "Visa Tap");
    EXPECT_EQ(fx::rcpt(tap.card.get(), "rcpt_entry_mode"), "T");
    // No name anywhere: the AID itself.
    fx::Built bare = read(icc("", "A0000000999999", "5555555555554444D2612201"));
    EXPECT_EQ(fx::rcpt(bare.card.get(), "rcpt_emv_name"), "A0000000999999");
    // A language the request names wins over the chip's.
    fx::Built lang = read(icc(fx::tlv("5F2D", fx::hex_of("FRen"))), {{"language", "ES"}});
    EXPECT_EQ(fx::str(QC_card_language(lang.card.get())), "es");
    fx::Built chip_lang = read(icc(fx::tlv("5F2D", fx::hex_of("FRen"))));
    EXPECT_EQ(fx::str(QC_card_language(chip_lang.card.get())), "fr");
}

TEST_F(Chip, Tag57WithLowerCaseSeparatorAndPad) {
    fx::Built b = read(icc("", "A0000000041010", "5555555555554444d2612201123f"));
    ASSERT_EQ(b.rc, 0) << b.err;
    EXPECT_EQ(fx::str(QC_card_account(b.card.get())), "5555555555554444");
    EXPECT_EQ(fx::str(QC_card_expdate(b.card.get())), "1226");
    EXPECT_EQ(fx::str(QC_card_svccode(b.card.get())), "201");
    EXPECT_EQ(QC_card_cardtype(b.card.get()), QC_CARDTYPE_MC);
}

TEST_F(Chip, FormFactorOfContactlessCards) {
    const std::string tap = fx::tlv("9F39", "07");
    const struct {
        std::string aid;
        std::string t57;
        std::string extra;
        const char *want;
    } cases[] = {
        {kVisaAid, kVisa57, fx::tlv("9F6E", "20700000"), "20"},
        {"A0000000041010", "5555555555554444D2612201", fx::tlv("9F6E", "0000000030330000"), "03"},
        {"A0000000041010", "5555555555554444D2612201", fx::tlv("9F6E", "0000000030"), "<null>"},
        {"A00000002501", "378282246310005D2612201F", fx::tlv("9F70", "0800"), "03"},
        {"A00000002501", "378282246310005D2612201F", fx::tlv("9F70", "3000"), "00"},
        {"A00000002501", "378282246310005D2612201F", fx::tlv("82", "1940"), "03"},
        {"A00000002501", "378282246310005D2612201F", fx::tlv("82", "19"), "00"},
        {"A00000002501", "378282246310005D2612201F", "", "<null>"},
    };
    for (const auto &c : cases) {
        fx::Built b = read(icc(tap + c.extra, c.aid, c.t57));
        ASSERT_EQ(b.rc, 0) << b.err;
        EXPECT_EQ(fx::rcpt(b.card.get(), "rcpt_emv_form_factor"), c.want) << c.aid << " " << c.extra;
    }
    // A contact read has no form factor.
    fx::Built contact = read(icc(fx::tlv("9F6E", "20700000")));
    EXPECT_EQ(fx::rcpt(contact.card.get(), "rcpt_emv_form_factor"), "<null>");
}

TEST_F(Chip, CommonDebitAndElectron) {
    const std::string us_debit = "A0000000042203";
    const std::string mc57 = "5555555555554444D2612201";
    fx::Built online = read(icc(fx::tlv("9F34", "420302"), us_debit, mc57));
    ASSERT_EQ(online.rc, 0) << online.err;
    EXPECT_EQ(QC_card_cardtype(online.card.get()), QC_CARDTYPE_MCDEBIT);
    EXPECT_TRUE(QC_card_is_common_debit(online.card.get()));
    // Bypassed PIN: no common debit verification, the account's type stands.
    fx::Built bypassed = read(icc(fx::tlv("9F34", "420302"), us_debit, mc57), {{"pinbypass", "1"}});
    EXPECT_EQ(QC_card_cardtype(bypassed.card.get()), QC_CARDTYPE_MC);
    EXPECT_TRUE(QC_card_is_common_debit(bypassed.card.get()));

    fx::Built electron = read(icc("", "A0000000032010"));
    EXPECT_EQ(QC_card_can_standin(electron.card.get()), QC_STORE_RESULT_ELECTRON);
    EXPECT_EQ(QC_card_can_tab(electron.card.get()), QC_STORE_RESULT_ELECTRON);
}

// Reasons outside the TVR are always added, even when the TVR already set
// some; later chip data recompute the TVR reasons only.
TEST_F(Chip, RefusalsAccumulateAndLaterChipDataReplaceOnlyTvrReasons) {
    const uint32_t others = QC_STORE_RESULT_CONTACTLESS | QC_STORE_RESULT_FALLBACK |
                            QC_STORE_RESULT_SERVICE_2 | QC_STORE_RESULT_EXPIRED;
    // Expired January 2024, service code 221, tapped, after a fallback.
    fx::Built b = read(icc(fx::tlv("95", "8000000000") + fx::tlv("9F39", "07") + fx::tlv("9F34", "420302"),
                           kVisaAid, "4111111111111111D2401221"),
                       {{"pin", "9F1C2B3A4D5E6F70"}, {"emv_fallback", "1"}});
    ASSERT_EQ(b.rc, 0) << b.err;
    QC_card_t *c = b.card.get();
    EXPECT_EQ(QC_card_can_standin(c), QC_STORE_RESULT_ODA_NOTPERFORMED | QC_STORE_RESULT_ONLINEPIN | others);
    EXPECT_EQ(QC_card_can_tab(c), others);
    EXPECT_EQ(QC_card_emv_cvm(c), static_cast<uint32_t>(QC_CVM_ONLINEPIN));

    std::string later = fx::tlv("95", "0000080000") + fx::tlv("9B", "F800") + fx::tlv("9F34", "420302") +
                        fx::tlv("9F27", "40") + fx::tlv("9F26", "A1B2C3D4E5F60718");
    ASSERT_EQ(QC_card_emv_update_icc(c, t.get(), later.c_str()), 0);
    EXPECT_EQ(QC_card_can_standin(c),
              QC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED | QC_STORE_RESULT_ONLINEPIN | others);
    EXPECT_EQ(QC_card_can_tab(c), QC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED | others);
    EXPECT_EQ(fx::rcpt(c, "rcpt_emv_tvr"), "0000080000");
    EXPECT_EQ(fx::rcpt(c, "rcpt_emv_tsi"), "F800");
    EXPECT_EQ(fx::rcpt(c, "rcpt_emv_pinbypass"), "true");
    EXPECT_EQ(QC_card_emv_cvm(c), static_cast<uint32_t>(QC_CVM_NONE)); // online PIN, bypassed
    EXPECT_EQ(fx::rcpt(c, "rcpt_emv_cvm"), "none");
    EXPECT_EQ(fx::rcpt(c, "rcpt_emv_actype"), "TC");
    EXPECT_EQ(fx::rcpt(c, "rcpt_emv_ac"), "A1B2C3D4E5F60718");
    EXPECT_EQ(QC_card_cardtype(c), QC_CARDTYPE_VISA);

    // Bad later data change nothing.
    uint32_t before = QC_card_can_standin(c);
    EXPECT_EQ(QC_card_emv_update_icc(c, t.get(), (fx::tlv("95", "00000000") + fx::tlv("9F27", "00")).c_str()),
              QC_ERR_ICC);
    EXPECT_EQ(QC_card_emv_update_icc(c, t.get(), "9F2"), QC_ERR_ICC);
    EXPECT_EQ(QC_card_can_standin(c), before);
    EXPECT_EQ(fx::rcpt(c, "rcpt_emv_actype"), "TC");
    EXPECT_EQ(QC_card_emv_update_icc(nullptr, t.get(), "9F2701"), QC_ERR_INVALID_USE);
    EXPECT_EQ(QC_card_emv_update_icc(c, t.get(), nullptr), QC_ERR_INVALID_USE);
}

} // namespace
