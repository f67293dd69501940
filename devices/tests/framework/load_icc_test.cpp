// Chip-data routines: AID classes, the AID of a TLV list, "icc" results,
// and every tag builder against bytes worked out by hand from the EMV tag
// definitions (the bit meanings are noted beside each case).
#include "support/kestrix_fixture.h"

#include <corlane/buf.h>
#include <corlane/list.h>

#include <string>

namespace {

std::string hex(Q_buf_t *b) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < Q_buf_len(b); ++i) {
        std::snprintf(two, sizeof two, "%02X", Q_buf_data(b)[i]);
        out += two;
    }
    return out;
}

using Builder = bool (*)(QD_t *, const char *, Q_buf_t *);
std::string build(Builder fn, QD_t *h, const char *aid) {
    Q_buf_t *b = Q_buf_create(16);
    bool ok = fn(h, aid, b);
    std::string out = ok ? hex(b) : "refused";
    Q_buf_destroy(b);
    return out;
}

struct Field {
    const char *key;
    uint64_t id;
    const char *value;
    bool cless;
};

class Icc : public kt::LoopTest {
  protected:
    std::vector<QD_t *> handles;
    void SetUp() override {
        kt::LoopTest::SetUp();
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, kt::fake_create, 0x3ff);
    }
    void TearDown() override {
        for (QD_t *h : handles) {
            destroy(h);
        }
        kt::LoopTest::TearDown();
    }
    // A handle carrying a load of these fields.
    QD_t *with(const std::vector<Field> &fields) {
        QD_load_t *l = QD_load_create();
        for (const Field &f : fields) {
            QD_load_set_emvfield(l, f.key, f.id, f.value, f.cless);
        }
        QD_t *h = QD_create(QD_CONN_IP, QD_DEV_TYPE_INGENICO_RBA, "term:1", l, 0);
        QD_load_destroy(l);
        handles.push_back(h);
        return h;
    }
};

const char *VISA = "A0000000031010", *MC = "A0000000041010", *USMAESTRO = "A0000000042203",
           *INTLMAESTRO = "A0000000043060", *DISC = "A0000001524010", *AMEX = "A00000002501",
           *JCB = "A0000000651010", *CUP = "A000000333010101", *USDEBIT_VISA = "A0000000980840",
           *INTERAC = "A0000002771010";

TEST(IccNames, BrandsAndKinds) {
    struct Case {
        const char *aid;
        uint32_t brand;
        bool debit, us_debit;
    } cases[] = {
        {"A0000000031010", 2, false, false},   {"a0000000033010", 2, true, false},
        {"A0000000980840", 2, true, true},     {"A0000000041010", 4, false, false},
        {"A0000000043060", 4, true, false},    {"A0000000042203", 4, true, true},
        {"A0000000051010", 8, false, false},   {"A00000002501", 16, false, false},
        {"A0000001524010", 32, true, true},    {"A0000003241010", 32, false, false},
        {"A000000333010101", 64, true, false}, {"A000000333010108", 64, true, true},
        {"A0000000651010", 128, false, false}, {"A0000002771010", 256, false, false},
        {"A0000006200620", 512, true, true},   {"B0000000031010", 0, false, false},
        {"A00000000", 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.aid);
        EXPECT_EQ(QD_icc_brand(c.aid), c.brand);
        EXPECT_EQ(QD_icc_is_debit_aid(c.aid), c.debit);
        EXPECT_EQ(QD_icc_is_us_common_debit_aid(c.aid), c.us_debit);
    }
    EXPECT_EQ(QD_icc_brand(nullptr), 0u);
    EXPECT_TRUE(QD_icc_mc_is_usmaestro("a0000000042203"));
    EXPECT_FALSE(QD_icc_mc_is_usmaestro("A000000004220301")); // equal, not a prefix
    EXPECT_TRUE(QD_icc_mc_is_intlmaestro("A0000000043060"));
    EXPECT_TRUE(QD_icc_mc_is_maestro("A0000000043060"));
    EXPECT_FALSE(QD_icc_mc_is_maestro("A0000000041010"));
    EXPECT_TRUE(QD_icc_disc_is_dpas("A0000001523010"));
    Q_list_str_t *msd = QD_icc_all_msd_cless_aids();
    EXPECT_EQ(Q_list_str_count(msd), 6u);
    EXPECT_STREQ(Q_list_str_get(msd, 5), "A00000002501");
    Q_list_str_destroy(msd);
}

TEST(IccNames, AidOfATlvList) {
    struct Case {
        const char *tlv;
        size_t size;
        const char *aid; // nullptr: refused
    } cases[] = {
        {"4F07A0000000031010", 64, "A0000000031010"},
        {"9F0607A00000000410108407A0000000031010", 64, "A0000000031010"}, // 84 before 9F06
        {"9F0607A0000000041010", 64, "A0000000041010"},
        {"4F008407A0000000031010", 64, "A0000000031010"}, // an empty 4F does not win
        {"4F07A0000000031010", 15, "A0000000031010"},
        {"4F07A0000000031010", 14, nullptr}, // no room for the terminator
        {"4F05A000000003", 10, nullptr},     // buffers of 10 or less are refused
        {"9F2701", 64, nullptr},
        {"4F07A00000", 64, nullptr}, // does not parse
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tlv);
        char out[64] = "";
        EXPECT_EQ(QD_icc_get_aid(c.tlv, out, c.size), c.aid != nullptr);
        if (c.aid != nullptr) {
            EXPECT_STREQ(out, c.aid);
        }
    }
}

TEST_F(Icc, CvmAndTerminalCapabilitiesForContactless) {
    // 9F33 byte 2: 0x80 plaintext PIN, 0x40 enciphered PIN online, 0x20
    // signature, 0x10 enciphered PIN offline, 0x08 no CVM.  Only Discover
    // keeps offline PIN for contactless: for others 0x6F clears 0x80 and 0x10.
    QD_t *h = with({{VISA, 9, "E0F8C8", true},
                    {DISC, 9, "E0F8C8", true},
                    {MC, 9, "E0F8", true},
                    {JCB, 9, "E0B8C8", false}});
    EXPECT_EQ(build(QD_icc_gen_cless_9F33_bin, h, VISA), "E068C8");
    EXPECT_EQ(build(QD_icc_gen_cless_9F33_bin, h, DISC), "E0F8C8");
    EXPECT_EQ(build(QD_icc_gen_cless_9F33_bin, h, MC), "E028C8");  // not 6 digits: the default
    EXPECT_EQ(build(QD_icc_gen_cless_9F33_bin, h, JCB), "E028C8"); // contact caps: "E0B8C8" & 6F
    char text[7];
    EXPECT_TRUE(QD_icc_gen_cless_9F33(h, VISA, text, sizeof text));
    EXPECT_STREQ(text, "E068C8");
    EXPECT_FALSE(QD_icc_gen_cless_9F33(h, VISA, text, 6)); // cut text is refused
    EXPECT_EQ(build(QD_icc_gen_cless_9F33_bin, nullptr, VISA), "refused");
}

// Without an AID the builders read the terminal's data, and whether the
// load has data of an interface at all.
TEST_F(Icc, NoAidBuildsFromTheTerminalsData) {
    QD_t *h = with({{"", 9, "E0F8C8", true}, {VISA, 9, "E0B8C8", true}});
    EXPECT_EQ(build(QD_icc_gen_cless_9F33_bin, h, nullptr),
              "E068C8");                                      // F8 & 6F, as for any brand but Discover
    EXPECT_EQ(build(QD_icc_gen_amex_9F6D, h, nullptr), "C0"); // the load has contactless data
    char above[8] = "", below[8] = "";
    EXPECT_TRUE(QD_icc_gen_mc_termcaps_above_below(h, nullptr, above, sizeof above, below, sizeof below));
    EXPECT_STREQ(above, "E0F0C8");
    EXPECT_STREQ(below, "E008C8");
}

TEST_F(Icc, MastercardKernelConfigurationByTerminalType) {
    // 0xB0 (on-device CVM + relay resistance supported), 0x90 without the
    // on-device cardholder verification bit 0x20.
    struct Case {
        const char *termtype;
        const char *aid;
        const char *caps;
        const char *out;
    } cases[] = {
        {"22", MC, "E068C8", "B0"},        {"24", MC, "E068C8", "B0"}, // 0x68 & D0 = 0x40
        {"25", MC, "E008C8", "90"},        {"24", MC, "E028C8", "90"}, // 0x28 & D0 = 0
        {"22", USMAESTRO, "E0F8C8", "90"}, {"22", MC, "E008C8", "B0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.termtype) + " " + c.aid + " " + c.caps);
        QD_t *h = with({{"", 8, c.termtype, false}, {c.aid, 9, c.caps, true}});
        EXPECT_EQ(build(QD_icc_gen_mc_kernel_config_bin, h, c.aid), c.out);
        char text[3];
        EXPECT_TRUE(QD_icc_gen_mc_kernel_config(h, c.aid, text, sizeof text));
        EXPECT_EQ(std::string(text), c.out);
    }
}

TEST_F(Icc, MastercardRiskManagementData9F1D) {
    // Byte 1: 0x40/0x20 CVM (enciphered PIN online, signature), 0x08 no CVM,
    // 0x04 CDCVM; byte 2 from the terminal's caps byte 2; byte 3 0x80 when
    // contactless is enabled.
    struct Case {
        const char *name;
        std::vector<Field> fields;
        const char *aid;
        const char *out;
    } cases[] = {
        {"US terminal, MC with a no-CVM limit",
         {{"", 3, "840", false},
          {"", 8, "22", false},
          {"", 9, "E0F8C8", false},
          {MC, 9, "E068C8", true},
          {MC, 7, "100.00", true}},
         MC,
         // 68&60=60 | 08 (limit 100.00) | 04 (type 22); (F8>>6)&2=2 | F8&78=78 -> 7A
         "6C7A800000000000"},
        {"US Maestro without a limit reads 50.00",
         {{"", 3, "840", false},
          {"", 8, "25", false},
          {"", 9, "E0F8C8", false},
          {USMAESTRO, 9, "E068C8", true}},
         USMAESTRO,
         // common debit: 68&40=40 | 08; no 04 for US Maestro
         "487A800000000000"},
        {"zero limit, type 24 with no CVM bits",
         {{"", 3, "840", false},
          {"", 8, "24", false},
          {"", 9, "E028C8", false},
          {MC, 9, "E028C8", true},
          {MC, 7, "0.00", true}},
         MC,
         // 28&60=20; no 08 (limit 0); 28&D0=0 and type 24: no 04; (28>>6)&2=0 | 28&78=28
         "2028800000000000"},
        {"contact only: byte 3 C0, terminal caps too short read 002800",
         {{"", 3, "840", false}, {"", 8, "22", false}, {"", 9, "E0", false}, {MC, 9, "E0F8C8", false}},
         MC,
         // b = F8 (contact caps back the contactless lookup) -> 60 | 08 (a
         // missing limit is 50.00) | 04; t = default 28
         "6C28C00000000000"},
        {"European terminal with contactless data",
         {{"", 3, "978", false}, {MC, 9, "E068C8", true}},
         MC,
         "0C3A800000000000"},
        {"European terminal, international Maestro contact only",
         {{"", 3, "826", false}, {"", 8, "22", false}, {INTLMAESTRO, 9, "E0F8C8", false}},
         INTLMAESTRO,
         // not contactless, so computed: b = F8 -> 60 | 08 (Maestro, b has 08)
         // | 04; no terminal caps: t = 28
         "6C28C00000000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QD_t *h = with(c.fields);
        EXPECT_EQ(build(QD_icc_gen_mc_9F1D_bin, h, c.aid), c.out);
        char text[17];
        EXPECT_TRUE(QD_icc_gen_mc_9F1D(h, c.aid, text, sizeof text));
        EXPECT_EQ(std::string(text), c.out);
    }
}

TEST_F(Icc, AmexReaderCapabilities) {
    QD_t *h = with({{AMEX, 9, "E0E8C8", true}, {AMEX, 9, "E0F8C8", false}, {"A00000002502", 1, "x", false}});
    // 9F6D: C0 contactless (EMV and mag-stripe), 40 mag-stripe only.
    EXPECT_EQ(build(QD_icc_gen_amex_9F6D, h, AMEX), "C0");
    EXPECT_EQ(build(QD_icc_gen_amex_9F6D, h, "A00000002502"), "40");
    // 9F6E: byte 1 80 contact | 10 contactless | 08; byte 2 80 | E8&40 -> 40
    // | E8&20 -> 20 | E8&80 -> 10; byte 3 00 since E8 has 08.
    EXPECT_EQ(build(QD_icc_gen_amex_9F6E, h, AMEX), "98F00000");
    // Contact only, caps default 28: byte 2 80 | 20; byte 3 00 since 28 has 08.
    EXPECT_EQ(build(QD_icc_gen_amex_9F6E, h, "A00000002502"), "88A00000");
}

TEST_F(Icc, InteracTerminalType) {
    struct Case {
        const char *termtype; // the AID's contactless terminal type
        const char *out;
    } cases[] = {
        {nullptr, "21"}, {"00", "21"}, {"22", "21"}, {"14", "14"}, {"21", "21"},
        {"25", "24"},    {"26", "24"}, {"13", "11"}, {"12", "11"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.termtype != nullptr ? c.termtype : "none");
        QD_t *h = with({{INTERAC, 8, c.termtype, true}, {INTERAC, 1, "Interac", true}});
        Q_buf_t *b = Q_buf_create(4);
        EXPECT_TRUE(QD_icc_gen_interac_cless_9F35(h, INTERAC, b, false));
        EXPECT_EQ(hex(b), c.out);
        Q_buf_destroy(b);
        b = Q_buf_create(4);
        EXPECT_TRUE(QD_icc_gen_interac_cless_9F35(h, INTERAC, b, true));
        EXPECT_EQ(std::string(Q_buf_str(b), Q_buf_len(b)), c.out);
        Q_buf_destroy(b);
    }
}

TEST_F(Icc, TerminalTransactionQualifiers9F66) {
    // Byte 1: 20 EMV contactless, 10 EMV contact, 04 online PIN, 02 signature.
    // Byte 2: 40 CVM required, 20 offline PIN for contact.  Byte 3: 40 issuer
    // update processing.
    QD_t *h = with({{VISA, 9, "E0F8C8", true},
                    {VISA, 9, "E0B8C8", false},
                    {DISC, 9, "E0F8C8", true},
                    {CUP, 9, "E008C8", true},
                    {USDEBIT_VISA, 9, "E008C8", true},
                    {"A0000003330101", 9, "E0F808", true}});
    EXPECT_EQ(build(QD_icc_gen_9F66, h, VISA), "36204000");         // F8 has 08, brand 2: 00 | 20 (B8 has 10)
    EXPECT_EQ(build(QD_icc_gen_9F66, h, DISC), "26404000");         // brand 32, not no-CVM only
    EXPECT_EQ(build(QD_icc_gen_9F66, h, CUP), "20004000");          // no-CVM only
    EXPECT_EQ(build(QD_icc_gen_9F66, h, USDEBIT_VISA), "22004000"); // A000000098 asks for signature
    EXPECT_EQ(build(QD_icc_gen_9F66, h, "A0000003330101"), "26404000"); // brand 64, F8 is not no-CVM only
    EXPECT_EQ(build(QD_icc_gen_9F66, h, "A0000000251099"), "00004000"); // nothing loaded: 18 has 08
}

TEST_F(Icc, TransactionCategoryCode9F53) {
    struct Case {
        const char *industry;
        char code;
        const char *hex;
    } cases[] = {{"h", 'H', "48"}, {"H", 'H', "48"},      {"f", 'F', "46"},
                 {"R", 'R', "52"}, {"retail", 'R', "52"}, {nullptr, 'R', "52"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.industry != nullptr ? c.industry : "none");
        QD_t *h = with({{"", 28, c.industry, false}});
        char out[3] = "";
        EXPECT_EQ(QD_icc_gen_9F53(h, out, sizeof out), c.code);
        EXPECT_STREQ(out, c.hex);
        EXPECT_EQ(QD_icc_gen_9F53(h, nullptr, 0), c.code);
    }
}

TEST_F(Icc, JcbTerminalCompatibility9F53) {
    // Byte 1: 40 signature, 20 online PIN, 10 EMV contactless, 02 contact.
    QD_t *h = with(
        {{JCB, 9, "E068C8", true}, {"A0000000652020", 9, "E068C8", true}, {"A0000000652020", 1, "x", false}});
    EXPECT_EQ(build(QD_icc_gen_9F53_JCB, h, JCB), "700000");
    EXPECT_EQ(build(QD_icc_gen_9F53_JCB, h, "A0000000652020"), "720000");
}

TEST_F(Icc, MastercardCapabilitiesAboveAndBelowTheCvmLimit) {
    QD_t *us = with({{"", 3, "840", false},
                     {MC, 9, "E068C8", true},
                     {INTLMAESTRO, 9, "E068C8", true},
                     {"A0000000045555", 9, "E0", true}});
    QD_t *eu = with({{"", 3, "978", false}, {INTLMAESTRO, 9, "E068C8", true}});
    struct Case {
        QD_t *h;
        const char *aid;
        const char *above, *below; // nullptr: refused
    } cases[] = {
        {us, MC, "E060C8", "E008C8"}, // above drops no-CVM (08), below keeps only it
        {us, INTLMAESTRO, "E060C8", "E008C8"},
        {eu, INTLMAESTRO, "E068C8", "E008C8"}, // European Maestro keeps no-CVM above
        {us, "A0000000045555", "E0", "E0"},    // short caps copied as they are
        {eu, MC, nullptr, nullptr},            // no caps at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.aid);
        char above[16] = "", below[16] = "";
        EXPECT_EQ(QD_icc_gen_mc_termcaps_above_below(c.h, c.aid, above, sizeof above, below, sizeof below),
                  c.above != nullptr);
        if (c.above != nullptr) {
            EXPECT_STREQ(above, c.above);
            EXPECT_STREQ(below, c.below);
        }
    }
    char small[6];
    EXPECT_FALSE(QD_icc_gen_mc_termcaps_above_below(us, MC, small, sizeof small, nullptr, 0));
    EXPECT_TRUE(QD_icc_gen_mc_termcaps_above_below(us, MC, nullptr, 0, nullptr, 0));
}

TEST_F(Icc, NoCvmContactlessLimitAndEurope) {
    struct Case {
        const char *termtype;
        const char *aid;
        const char *caps;
        int ret;
        const char *limit;
    } cases[] = {
        {"22", MC, "E008C8", 7, "50.00"},   {"22", MC, "E00CC8", 7, "50.00"}, // F8 mask ignores 04
        {"24", MC, "E008C8", 6, "9999.99"}, {"25", MC, "E008C8", 6, "9999.99"},
        {"22", MC, "E068C8", 6, "9999.99"}, {"22", VISA, "E008C8", 6, "9999.99"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.termtype) + " " + c.aid + " " + c.caps);
        QD_t *h = with({{"", 8, c.termtype, false}, {c.aid, 9, c.caps, true}});
        char out[16];
        EXPECT_EQ(QD_icc_get_nodcvm_cless_limit(h, c.aid, out, sizeof out), c.ret);
        EXPECT_STREQ(out, c.limit);
    }
    QD_load_t *l = QD_load_create();
    EXPECT_FALSE(QD_icc_is_europe(l));
    QD_load_set_emvfield(l, "", 3, "0978", false);
    EXPECT_TRUE(QD_icc_is_europe(l));
    QD_load_set_emvfield(l, "", 3, "826", false);
    EXPECT_TRUE(QD_icc_is_europe(l));
    QD_load_set_emvfield(l, "", 3, "840", false);
    EXPECT_FALSE(QD_icc_is_europe(l));
    QD_load_set_emvfield(l, CUP, 9, "E008C8", true);
    EXPECT_TRUE(QD_icc_is_nocvm_only(l, CUP));
    EXPECT_FALSE(QD_icc_is_nocvm_only(l, VISA));
    EXPECT_FALSE(QD_icc_has_msd_cless(l, VISA));
    QD_load_destroy(l);
}

TEST_F(Icc, SetMergesChipDataIntoTheResult) {
    QD_t *h = with({});
    auto icc = [&]() {
        const char *v = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "icc") : nullptr;
        return std::string(v != nullptr ? v : "(none)");
    };
    struct Step {
        const char *hex;
        bool merge;
        bool ok;
        const char *after;
    } steps[] = {
        {"9F2701809F36020001", true, true, "9F2701809F36020001"},       // empty result: stored as it is
        {"", true, true, "9F2701809F36020001"},                         // nothing to merge
        {"9F2701408A023030", true, true, "9F2701409F360200018A023030"}, // new tags replace, then follow
        {"true", true, true, "9F2701409F360200018A023030"},             // a true word adds nothing
        {"9F27", true, false, "9F2701409F360200018A023030"},            // bad data keeps the old
        {"TRUE", false, true, "TRUE"},
        {"9F2701C0", true, true, "9F2701C0"}, // a true word is replaced
        {"", false, true, "(none)"},          // without merge empty removes
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.hex) + (s.merge ? " merge" : ""));
        EXPECT_EQ(QD_icc_set(h, s.hex, s.merge), s.ok);
        EXPECT_EQ(icc(), s.after);
    }
    EXPECT_FALSE(QD_icc_set(nullptr, "9F2701C0", false));
}

} // namespace
