// Card type names, PC level names and refusal texts.
#include "card_fixtures.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(CardtypeNames, EverySingleTypeReadsBack) {
    for (uint32_t bit = 1; bit <= QC_CARDTYPE_ACH; bit <<= 1) {
        const char *name = QC_cardtype_to_str(bit);
        EXPECT_STRNE(name, "UNKNOWN") << std::hex << bit;
        EXPECT_EQ(QC_cardtype_from_str(name), bit) << name;
    }
}

TEST(CardtypeNames, GroupsAndAliases) {
    const struct {
        const char *name;
        uint32_t value;
        const char *written;
    } cases[] = {
        {"ALL", 0x1fffff, "ALL"},
        {"allcredit", 0x401ff, "ALLCREDIT"},
        {"USDEBIT", 0x3800, "USDEBIT"}, // written as USDEBIT, so it must read back
        {"USDEBT", 0x3800, "USDEBIT"},
        {"ALLDEBIT", 0x27800, "ALLDEBIT"},
        {"ALLGIFT", 0x600, "ALLGIFT"},
        {"ALLOTHER", 0x180, "ALLOTHER"},
        {"ALLEBT", 0x8000, "EBT"},
        {"UNKNOWN", 0, "UNKNOWN"},
        {"DEBIT", 0, "UNKNOWN"}, // only range texts know DEBIT
        {"", 0, "UNKNOWN"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(QC_cardtype_from_str(c.name), c.value) << c.name;
        EXPECT_STREQ(QC_cardtype_to_str(c.value), c.written) << c.name;
    }
    EXPECT_EQ(QC_cardtype_from_str(nullptr), 0u);
    EXPECT_STREQ(QC_cardtype_to_str(0x3), "UNKNOWN");
}

TEST(PclevelNames, OnlyOneAndTwoAreLevels) {
    EXPECT_STREQ(QC_pclevel_to_str(1), "1");
    EXPECT_STREQ(QC_pclevel_to_str(2), "2");
    EXPECT_STREQ(QC_pclevel_to_str(3), "0");
    EXPECT_EQ(QC_pclevel_from_str("2"), 2u);
    EXPECT_EQ(QC_pclevel_from_str("02"), 0u);
    EXPECT_EQ(QC_pclevel_from_str(nullptr), 0u);
}

TEST(StoreResult, TextsJoinInTableOrder) {
    EXPECT_EQ(fx::take(QC_store_result_to_str(0)), "Card is allowed to be stored");
    EXPECT_EQ(fx::take(QC_store_result_to_str(0x1)), "Card is not allowed to be stored");
    EXPECT_EQ(fx::take(QC_store_result_to_str(0x800)), "Not a credit card");
    // 0x2000 is listed before 0x4 and 0x100.
    EXPECT_EQ(fx::take(QC_store_result_to_str(0x4 | 0x100 | 0x2000)),
              "Offline static data authentication flag: failed; Online PIN: entered; Contactless tap");
    EXPECT_EQ(fx::take(QC_store_result_to_str(0x80000000u)), "Not allowed: Unknown");
    EXPECT_EQ(fx::take(QC_store_result_to_str(0x80800000u)), "Card expired");
    // Each of the 24 bits has its own text.
    std::set<std::string> texts;
    for (uint32_t bit = 1; bit <= 0x800000; bit <<= 1) {
        std::string t = fx::take(QC_store_result_to_str(bit));
        EXPECT_NE(t, "Not allowed: Unknown") << std::hex << bit;
        EXPECT_TRUE(texts.insert(t).second) << t;
    }
}

} // namespace
