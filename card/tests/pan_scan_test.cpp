// Card numbers found in free text: which digit runs count and how they are
// masked.
#include <panvy/card.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string masked(std::string s) {
    QC_pan_mask_text(s.data(), s.size(), '*');
    return s;
}

TEST(PanScan, BrandNeedsPrefixLengthAndLuhn) {
    struct Case {
        const char *digits;
        uint32_t want;
    } cases[] = {
        {"4111111111111111", QC_CARDTYPE_VISA},
        {"4222222222222", QC_CARDTYPE_VISA},
        {"5555555555554444", QC_CARDTYPE_MC},
        {"2223000048400011", QC_CARDTYPE_MC},
        {"378282246310005", QC_CARDTYPE_AMEX},
        {"6011111111111117", QC_CARDTYPE_DISC},
        {"30569309025904", QC_CARDTYPE_DINERS},
        {"3530111333300000", QC_CARDTYPE_JCB},
        {"6200000000000005", QC_CARDTYPE_CUP},
        {"4111111111111112", 0},    // Luhn fails
        {"1111111111111117", 0},    // no brand starts with 1
        {"411111111111116", 0},     // Visa is never 15 digits long
        {"37828224631000", 0},      // Amex is 15 digits
        {"411111111111", 0},        // too short
        {"41111111111111111113", 0} // too long
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QC_pan_brand(c.digits, std::strlen(c.digits)), c.want) << c.digits;
    }
    EXPECT_EQ(QC_pan_brand("4111-1111-1111-1111", 19), 0u);
    EXPECT_EQ(QC_pan_brand(nullptr, 0), 0u);
}

TEST(PanScan, MaskKeepsFirstSixAndLastFourWhereverTheNumberSits) {
    struct Case {
        const char *in;
        const char *want;
    } cases[] = {
        {"o_id=\"4111111111111111\"", "o_id=\"411111******1111\""},
        {"4111111111111111=x", "411111******1111=x"},
        {"a 378282246310005 b 5555555555554444", "a 378282*****0005 b 555555******4444"},
        // Inside chip data: the tag and length run into the number.
        {"5A084111111111111111", "5A08411111******1111"},
        {"9F1A02084057104111111111111111D2512", "9F1A0208405710411111******1111D2512"},
        // Not card numbers: stay as they are.
        {"o_id=4111111111111112 amount=1000000000000", "o_id=4111111111111112 amount=1000000000000"},
        {"ttid=1234567890123456789", "ttid=1234567890123456789"},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(masked(c.in), c.want) << c.in;
    }
    // Written for people: groups split by single blanks or dashes.
    const Case grouped[] = {
        {"4111 1111 1111 1111", "4111 11** **** 1111"},
        {"pan=4111-1111-1111-1111;", "pan=4111-11**-****-1111;"},
        {"3714 496353 98431", "3714 49**** *8431"},
        {"5555 5555 5555 4444 and 3782-822463-10005", "5555 55** **** 4444 and 3782-82****-*0005"},
        {"ref 1234 4111 1111 1111 1111 5678", "ref 1234 4111 11** **** 1111 5678"},
        {"4111-1111-1111-1111-", "4111-11**-****-1111-"},
        // Not card numbers: no brand or no Luhn, groups too short, a
        // separator doubled or changed, a group that runs on.
        {"4111 1111 1111 1112", "4111 1111 1111 1112"},
        {"2024-01-15 10:30", "2024-01-15 10:30"},
        {"+1 555-123-4567", "+1 555-123-4567"},
        {"1 000 000 000 000 000.00", "1 000 000 000 000 000.00"},
        {"34 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31",
         "34 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31"},
        {"4111 11 11 1111 1111", "4111 11 11 1111 1111"},
        {"4111  1111 1111 1111", "4111  1111 1111 1111"},
        {"4111 1111-1111 1111", "4111 1111-1111 1111"},
        {"94111 1111 1111 1111", "94111 1111 1111 1111"},
    };
    for (const Case &c : grouped) {
        EXPECT_EQ(masked(c.in), c.want) << c.in;
    }
    // A number longer than one window: both card numbers hidden in it are
    // masked.
    std::string two = masked("41111111111111115555555555554444");
    EXPECT_EQ(two.find("4111111111111111"), std::string::npos);
    EXPECT_EQ(two.find("5555555555554444"), std::string::npos);
}

} // namespace
