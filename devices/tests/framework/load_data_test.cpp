// Load data: field lookup with its fallbacks, the exact-interface lookup,
// presence tests, AID and RID lists, CA keys, the no-CVM amount, and merge.
#include <kestrix/kestrix.h>

#include <corlane/list.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Exercises the QD_load_* functions: small loads are built in memory and the values, lists and
// flags read back are compared with literals. The helpers turn results into text, with a null
// pointer read as "(none)", so that absence can be compared and printed like a value. Two tests
// start from the same sample load; the others build their own. A load belongs to the test that
// made it and is destroyed at its end, while returned lists are destroyed by whoever asked for
// them. The merge test compares whole loads through their text form, so a difference shows up only
// if that text covers it.
std::string str(const char *s) {
    return s != nullptr ? s : "(none)";
}

// Takes ownership of the list, so a getter's result can be passed straight in and must not be used
// afterwards. A null list gives "(none)" while a list without entries gives an empty string, which
// keeps the two cases apart in a comparison.
std::string join(Q_list_str_t *l) {
    std::string out;
    for (size_t i = 0; i < Q_list_str_count(l); ++i) {
        out += (i ? "," : "") + std::string(Q_list_str_get(l, i));
    }
    Q_list_str_destroy(l);
    return l == nullptr ? "(none)" : out;
}

// Everything a load holds, as text, through its public readers.
std::string dump(const QD_load_t *l) {
    // The text covers RID and AID tables, the contact table of the empty key, CA keys and config
    // fields 1 to 5. A test that stores data elsewhere, such as config field 6, must extend this
    // before comparing dumps.
    std::string out;
    // Writes one table as key/interface/field=value, for instance "A0000000031010/L/13=AL13;".
    // Reading with the exact-interface lookup keeps a contactless entry from being filled by a
    // contact value.
    auto table = [&](const char *key, bool cless) {
        Q_list_u64_t *ids = QD_load_get_emvfields(l, key, cless);
        for (size_t i = 0; i < Q_list_u64_count(ids); ++i) {
            uint64_t f = 0;
            Q_list_u64_get(ids, i, &f);
            out += std::string(key) + (cless ? "/L/" : "/C/") + std::to_string(f) + "=" +
                   str(QD_load_get_emvfield_exact_iface(l, key, f, cless)) + ";";
        }
        Q_list_u64_destroy(ids);
    };
    Q_list_str_t *rids = QD_load_get_rids(l);
    for (size_t i = 0; i < Q_list_str_count(rids); ++i) {
        const char *rid = Q_list_str_get(rids, i);
        for (bool cless : {false, true}) {
            table(rid, cless);
            // The interface argument is 1 for contact and 2 for contactless, so an AID held on
            // both is written once in each pass.
            Q_list_str_t *aids = QD_load_get_aids(l, rid, cless ? 2 : 1);
            for (size_t j = 0; j < Q_list_str_count(aids); ++j) {
                out += std::string("aid ") + Q_list_str_get(aids, j) + ";";
                table(Q_list_str_get(aids, j), cless);
            }
            Q_list_str_destroy(aids);
        }
    }
    Q_list_str_destroy(rids);
    table("", false);
    // CA keys have their own RID list, so the walk over the field tables above cannot stand in for
    // this one.
    Q_list_str_t *krids = QD_load_capks_rids(l);
    for (size_t i = 0; i < Q_list_str_count(krids); ++i) {
        const char *rid = Q_list_str_get(krids, i);
        Q_list_str_t *idx = QD_loaddata_capk_key_indexes(l, rid);
        for (size_t j = 0; j < Q_list_str_count(idx); ++j) {
            const char *k = Q_list_str_get(idx, j);
            out += std::string("capk ") + rid + "/" + k + "=" + str(QD_load_capk_modulus(l, rid, k)) + "," +
                   str(QD_load_capk_exponent(l, rid, k)) + "," + str(QD_load_capk_checksum(l, rid, k)) + ";";
        }
        Q_list_str_destroy(idx);
    }
    Q_list_str_destroy(krids);
    for (uint64_t n = 1; n <= 5; ++n) {
        // Unset config fields return null and are left out, so a field that appears or vanishes
        // changes the text.
        if (const char *v = QD_load_get_configfield(l, n)) {
            out += "cfg" + std::to_string(n) + "=" + v + ";";
        }
    }
    return out;
}

// The first ten digits, A000000003, are the RID under which the sample stores its fallback values.
const char *visa = "A0000000031010";

// Each value names its origin: T terminal, R RID or A AID, then C contact or L contactless, then
// the field number. "RC10" is thus field 10 from the RID's contact table. Field 14 is the one
// stored for both interfaces, to show which wins. The caller destroys the load.
QD_load_t *sample() {
    QD_load_t *l = QD_load_create();
    QD_load_set_emvfield(l, "", 5, "T5", false);
    QD_load_set_emvfield(l, "A000000003", 10, "RC10", false);
    QD_load_set_emvfield(l, "A000000003", 11, "RL11", true);
    QD_load_set_emvfield(l, visa, 12, "AC12", false);
    QD_load_set_emvfield(l, visa, 13, "AL13", true);
    QD_load_set_emvfield(l, visa, 14, "AC14", false);
    QD_load_set_emvfield(l, visa, 14, "AL14", true);
    return l;
}

// A contactless lookup may fall back to contact data, but a contact lookup does not reach
// contactless data. For field 10 contactless, the AID has nothing and the RID's contactless table
// holds just field 11, so the RID's contact table supplies "RC10"; the exact lookup gives null
// there because the interface differs.
TEST(LoadData, LookupAndFallback) {
    QD_load_t *l = sample();
    struct Case {
        const char *key;
        uint64_t field;
        bool cless;
        const char *any;   // QD_load_get_emvfield
        const char *exact; // QD_load_get_emvfield_exact_iface
    } cases[] = {
        {visa, 13, true, "AL13", "AL13"},
        {visa, 12, true, "AC12", nullptr}, // only the AID's contact table holds it
        {visa, 12, false, "AC12", "AC12"},
        {visa, 14, true, "AL14", "AL14"},
        {visa, 14, false, "AC14", "AC14"},
        {visa, 11, true, "RL11", "RL11"},
        {visa, 11, false, nullptr, nullptr},
        {visa, 10, true, "RC10", nullptr},
        {visa, 10, false, "RC10", "RC10"},
        {visa, 5, true, "T5", nullptr}, // the terminal table only backs contact
        {visa, 5, false, "T5", "T5"},
        {"a0000000031010", 13, true, "AL13", "AL13"},  // keys in either case
        {"A0000000032010", 10, false, "RC10", "RC10"}, // another AID of the RID
        {"A000000003", 12, false, nullptr, nullptr},   // AID fields are not the RID's
        {"A000000003", 10, true, "RC10", nullptr},
        {"", 5, false, "T5", "T5"},
        {"", 13, true, nullptr, nullptr},
        {"A0000003", 5, false, nullptr, nullptr}, // shorter than a RID: names nothing
        {"A0000003", 10, false, nullptr, nullptr},
        {nullptr, 5, false, "T5", "T5"}, // no AID: the terminal's
        {nullptr, 5, true, "T5", nullptr},
        {nullptr, 12, false, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(str(c.key)) + " " + std::to_string(c.field) +
                     (c.cless ? " cless" : " contact"));
        // Both sides go through str so that text is compared rather than pointers, and a null on
        // either side is handled.
        EXPECT_EQ(str(QD_load_get_emvfield(l, c.key, c.field, c.cless)), str(c.any));
        EXPECT_EQ(str(QD_load_get_emvfield_exact_iface(l, c.key, c.field, c.cless)), str(c.exact));
    }
    // An empty value removes; short keys and a missing object are refused
    // for setting.
    EXPECT_TRUE(QD_load_set_emvfield(l, visa, 13, "", true));
    // Field 13 is stored nowhere else in the sample, so no fallback can hide a removal that
    // failed.
    EXPECT_EQ(QD_load_get_emvfield(l, visa, 13, true), nullptr);
    // Nine characters, one short of a RID.
    EXPECT_FALSE(QD_load_set_emvfield(l, "A00000000", 1, "x", false));
    EXPECT_FALSE(QD_load_set_emvfield(nullptr, visa, 1, "x", false));
    EXPECT_EQ(QD_load_get_emvfield(nullptr, visa, 1, false), nullptr);
    QD_load_destroy(l);
}

TEST(LoadData, PresenceAndLists) {
    QD_load_t *l = QD_load_create();
    EXPECT_FALSE(QD_load_has_contact(l, ""));
    EXPECT_EQ(QD_load_get_rids(l), nullptr);
    QD_load_set_emvfield(l, "A0000000031010", 9, "E0F8C8", false);
    // The contactless entry for A0000000032010 goes in before the one for A0000000031010, so the
    // sorted list expected below cannot come from insertion order.
    QD_load_set_emvfield(l, "A0000000032010", 9, "E0F8C8", true);
    QD_load_set_emvfield(l, "A0000000031010", 9, "E0F8C8", true);
    QD_load_set_emvfield(l, "A000000004", 8, "22", true);
    QD_load_set_emvfield(l, "A0000000041010", 1, "MC", false);

    // No field was set under A000000003 itself; its AIDs are enough to have the RID listed.
    EXPECT_EQ(join(QD_load_get_rids(l)), "A000000003,A000000004");
    EXPECT_EQ(join(QD_load_get_aids(l, "A000000003", 1)), "A0000000031010");
    EXPECT_EQ(join(QD_load_get_aids(l, "A000000003", 2)), "A0000000031010,A0000000032010");
    // 3 asks for both interfaces: contact AIDs come first, then contactless ones, and an AID held
    // on both is listed twice.
    EXPECT_EQ(join(QD_load_get_aids(l, "A000000003", 3)), "A0000000031010,A0000000031010,A0000000032010");
    EXPECT_EQ(QD_load_get_aids(l, "A0000000031010", 3), nullptr); // not a RID
    // This RID has contactless data only in its own table, and a RID's own fields do not count as
    // an AID.
    EXPECT_EQ(QD_load_get_aids(l, "A000000004", 2), nullptr);

    struct Case {
        const char *key;
        bool contact, cless;
    } cases[] = {
        {"A0000000031010", true, true}, {"A0000000032010", false, true},  {"A000000003", false, false},
        {"A0000000041010", true, true}, // contactless through its RID's table
        {"A000000004", false, true},    {"A0000000051010", false, false}, {"", true, true},
        {nullptr, true, true}, // no key: anywhere in the load
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key != nullptr ? c.key : "(null)");
        // A RID answers for its own table alone: A000000003 is false on both interfaces although
        // its AIDs hold data. In the other direction, an AID does inherit presence from its RID.
        EXPECT_EQ(QD_load_has_contact(l, c.key), c.contact);
        EXPECT_EQ(QD_load_has_cless(l, c.key), c.cless);
    }
    // The terminal's floor limits alone answer for the empty key.
    QD_load_t *t = QD_load_create();
    // Field 6 is stored with the contact flag, yet it makes the terminal count as contactless and
    // not as contact.
    QD_load_set_emvfield(t, "", 6, "0.00", false);
    EXPECT_FALSE(QD_load_has_contact(t, ""));
    EXPECT_TRUE(QD_load_has_cless(t, ""));
    QD_load_destroy(t);

    // With a RID, the question is whether it has AIDs on that interface, so A000000004 fails for 2
    // despite its own contactless field.
    EXPECT_TRUE(QD_load_has_raid(l, "A000000003", 1));
    EXPECT_FALSE(QD_load_has_raid(l, "A000000004", 2));
    EXPECT_TRUE(QD_load_has_raid(l, "A0000000032010", 2));
    // 3 does not mean "either interface" here: this AID is contactless only and still gives false.
    EXPECT_FALSE(QD_load_has_raid(l, "A0000000032010", 3)); // contact is asked first
    EXPECT_FALSE(QD_load_has_raid(l, "A0000000032010", 1));

    Q_list_u64_t *ids = QD_load_get_emvfields(l, "A0000000041010", false);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(Q_list_u64_count(ids), 1u);
    Q_list_u64_destroy(ids);
    // Listing fields does not fall back: the RID's contactless field 8 makes this AID count as
    // contactless above, but it is not listed under the AID.
    EXPECT_EQ(QD_load_get_emvfields(l, "A0000000041010", true), nullptr);
    QD_load_destroy(l);
}

TEST(LoadData, CaKeysReplaceByIndex) {
    QD_load_t *l = QD_load_create();
    EXPECT_TRUE(QD_load_add_capk(l, "A000000003", "92", "AB01", "03", "C1"));
    EXPECT_TRUE(QD_load_add_capk(l, "A000000003", "94", "AB02", "03", "C2"));
    // Adding index 92 again replaces modulus, exponent and checksum together, and the index is
    // still listed once.
    EXPECT_TRUE(QD_load_add_capk(l, "A000000003", "92", "CD01", "010001", "C3"));
    EXPECT_FALSE(QD_load_add_capk(l, "A00000000", "95", "AB", "03", "C"));
    EXPECT_FALSE(QD_load_add_capk(l, "A000000004", "95", "", "03", "C"));
    EXPECT_FALSE(QD_load_add_capk(l, "A000000004", "95", "AB", "03", nullptr));
    // The refused additions for A000000004 must not leave an empty RID entry behind.
    EXPECT_EQ(join(QD_load_capks_rids(l)), "A000000003");
    EXPECT_EQ(join(QD_loaddata_capk_key_indexes(l, "A000000003")), "92,94");
    EXPECT_STREQ(QD_load_capk_modulus(l, "A000000003", "92"), "CD01");
    EXPECT_STREQ(QD_load_capk_exponent(l, "A000000003", "92"), "010001");
    EXPECT_STREQ(QD_load_capk_checksum(l, "A000000003", "92"), "C3");
    EXPECT_EQ(QD_load_capk_modulus(l, "A000000003", "99"), nullptr);
    EXPECT_EQ(QD_loaddata_capk_key_indexes(l, "A000000004"), nullptr);
    QD_load_destroy(l);
}

// Amounts are stored as decimal text and returned in cents, so "25.00" reads as 2500. For
// A0000000041099 with prefix matching, both A0000000041 and A00000000410 fit and the longer gives
// 1000; A0000000041199 fits only the shorter and gives 500. The stored key must be a prefix of the
// AID asked for, so A000000004 finds nothing and gives 0.
TEST(LoadData, NoCvmAmountPrefersTheExactThenTheLongestPrefix) {
    QD_load_t *l = QD_load_create();
    QD_load_set_emvfield(l, "A0000000041", 7, "5.00", false);
    QD_load_set_emvfield(l, "A0000000041010", 7, "25.00", false);
    QD_load_set_emvfield(l, "A00000000410", 7, "10.00", false);
    QD_load_set_emvfield(l, "A0000000041099", 7, "99.00", true); // contactless entries do not count
    struct Case {
        const char *aid;
        bool prefix;
        int64_t cents;
    } cases[] = {
        {"A0000000041010", false, 2500}, {"A0000000041010", true, 2500}, {"a0000000041010", true, 2500},
        {"A0000000041099", false, 0},    {"A0000000041099", true, 1000}, {"A0000000041199", true, 500},
        {"A000000004", true, 0},         {"A0000000031010", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.aid) + (c.prefix ? " prefix" : ""));
        EXPECT_EQ(QD_load_get_nocvm_amount(l, c.aid, c.prefix), c.cents);
    }
    EXPECT_EQ(QD_load_get_nocvm_amount(nullptr, "A0000000041010", true), 0);
    QD_load_destroy(l);
}

TEST(LoadData, MergeIntoAnEmptyPlaceAndTwice) {
    QD_load_t *src = sample();
    QD_load_add_capk(src, "A000000003", "92", "AB01", "03", "C1");
    QD_load_set_configfield(src, 1, "15|18|20");
    QD_load_set_configfield(src, 3, "100.00");

    QD_load_t *place = nullptr;
    // Given a null place, merge creates the load and stores it there; the test then owns it and
    // destroys it separately from the source.
    ASSERT_TRUE(QD_load_merge(&place, src));
    ASSERT_NE(place, nullptr);
    EXPECT_NE(place, src);
    EXPECT_EQ(dump(place), dump(src));
    // Checks the dump against a literal as well, since two dumps that both lacked the CA key would
    // still be equal.
    EXPECT_NE(dump(src).find("capk A000000003/92=AB01,03,C1;"), std::string::npos) << dump(src);

    // Into a load of its own: new values replace, others stay, keys of the
    // same index are replaced and listed once.
    QD_load_t *dst = QD_load_create();
    // The target is filled so that each rule has a witness: field 12, and key 92 further down,
    // collide with the source, while fields 20 and 2 and config field 2 exist only here and must
    // survive.
    QD_load_set_emvfield(dst, visa, 12, "OLD", false);
    QD_load_set_emvfield(dst, visa, 20, "KEEP", false);
    QD_load_set_emvfield(dst, "", 2, "0840", false);
    QD_load_add_capk(dst, "A000000003", "92", "FFFF", "03", "C0");
    QD_load_set_configfield(dst, 2, "500");
    ASSERT_TRUE(QD_load_merge(&dst, src));
    std::string once = dump(dst);
    // A second merge of the same source must change nothing; entries that were appended instead of
    // replaced would show up in the dump.
    ASSERT_TRUE(QD_load_merge(&dst, src));
    EXPECT_EQ(dump(dst), once);
    EXPECT_STREQ(QD_load_get_emvfield(dst, visa, 12, false), "AC12");
    EXPECT_STREQ(QD_load_get_emvfield(dst, visa, 20, false), "KEEP");
    EXPECT_STREQ(QD_load_get_emvfield(dst, "", 2, false), "0840");
    EXPECT_STREQ(QD_load_get_emvfield(dst, "", 5, false), "T5");
    EXPECT_EQ(join(QD_loaddata_capk_key_indexes(dst, "A000000003")), "92");
    EXPECT_STREQ(QD_load_capk_modulus(dst, "A000000003", "92"), "AB01");
    EXPECT_STREQ(QD_load_get_configfield(dst, 1), "15|18|20");
    EXPECT_STREQ(QD_load_get_configfield(dst, 2), "500");

    // A duplicate is a copy: changing it leaves the source alone.
    QD_load_t *dup = QD_load_duplicate(src);
    QD_load_set_emvfield(dup, visa, 12, "CHANGED", false);
    EXPECT_STREQ(QD_load_get_emvfield(src, visa, 12, false), "AC12");
    EXPECT_EQ(QD_load_duplicate(nullptr), nullptr);
    EXPECT_FALSE(QD_load_merge(nullptr, src));
    // Four separate loads are destroyed here, so merge and duplicate must have copied their data;
    // shared storage would be freed twice.
    QD_load_destroy(dup);
    QD_load_destroy(dst);
    QD_load_destroy(place);
    QD_load_destroy(src);
}

} // namespace
