// Loading the simulator's UPP terminal for payments: the device load that
// first checks for a card, the fourteen AID processing rows (a golden), the
// contactless file's UnionPay, JCB and Interac nodes and its test-mode
// nodes from firmware 6.60.00 (goldens read by xmllint), the E2E package's
// version, the MAC request with an empty key, and the credentials read with
// an API key.
#include "rba/rba_load_shared.h"

using namespace rbat;

namespace {

class UppLoad : public RbaLoad {
  public:
    UppLoad() { dev_type = QD_DEV_TYPE_INGENICO_UPP; }

  protected:
    Calls::Call credentials() {
        Calls c;
        EXPECT_EQ(QD_dev_get_credentials(h, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
};

std::string visible(std::string s) {
    for (char &c : s) {
        if (c == rba::FS) {
            c = '|';
        } else if (c == rba::GS) {
            c = '^';
        }
    }
    return s;
}

// A full load checks for a card first, then writes the settings, the AID
// rows and the files, stores the load identifier and pushes the forms.
TEST_F(UppLoad, FullLoadStartsWithTheCardCheckAndWritesFourteenAidRows) {
    QD_load_t *l = QD_load_create();
    terminal(l);
    contact_aids(l);
    set(l, "A0000000041010", 6, "150.00", true);
    start("6.6.0", l);
    size_t from = term->received().size();
    Calls::Call r = device_load(true);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << log();
    std::string why;
    EXPECT_TRUE(
        in_order(received_from(from),
                 {"33.01.0000", "60.10" + gs() + "1", "24.", "60.21" + gs() + "1" + gs(), "62.", "62.",
                  "60.8" + gs() + "1" + gs() + "9", "60.14" + gs() + "3" + gs() + "LD0042", "62."},
                 &why))
        << why;
    std::vector<std::string> aids = term->received("60.21");
    ASSERT_EQ(aids.size(), 1u);
    std::string got = visible(aids[0]) + "\n";
    std::string want = read_file(golden_path("upp_aids.txt"));
    if (got != want) {
        std::ofstream(q_binary_dir() + "/upp_aids.txt.actual", std::ios::binary) << got;
        ADD_FAILURE() << "the AID rows differ from upp_aids.txt";
    }
    EXPECT_NE(aids[0].find("21" + gs() + "3" + gs() + "A0000002771010   55 0 03 0 1 0 0 0 0 0 0 0 1 0"),
              std::string::npos);
    // A PIN bypass makes both P fields '1'.
    EXPECT_NE(aids[0].find("21" + gs() + "1" + gs() + "A0000000031010   55 1 02 0 0 0 1 0 0 0 0 0 1 0"),
              std::string::npos);
    EXPECT_EQ(term->config("14.3"), "LD0042");
    EXPECT_TRUE(has_file("EMVCONTACT.XML"));
    EXPECT_TRUE(has_file("EMVCLESS.XML"));
    // Neither the EMV files nor the forms ask for a reboot on a UPP terminal.
    Calls n;
    ASSERT_EQ(QD_dev_needs_reboot(h, Calls::cb, &n), QD_RESULT_SUCCESS);
    ASSERT_TRUE(n.wait(1));
    EXPECT_NE(value_of(n.at(0), "needs_reboot"), "yes");
}

// The UPP schemes of the contactless file, each against its golden.
TEST_F(UppLoad, ContactlessSchemeGoldens) {
    struct Case {
        const char *golden;
        std::function<void(QD_load_t *)> fill;
    } cases[] = {
        {"upp_unionpay.xml",
         [](QD_load_t *l) {
             set(l, "A000000333010101", 6, "80.00", true);
             set(l, "A000000333010103", 7, "20.00", true);
         }},
        {"upp_jcb.xml", [](QD_load_t *l) { set(l, "A0000000651010", 7, "30.00", true); }},
        {"upp_interac.xml", [](QD_load_t *l) { set(l, "A0000002771010", 6, "75.00", true); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.golden);
        QD_load_t *l = QD_load_create();
        terminal(l);
        c.fill(l);
        restart_with("6.6.0", l);
        Calls::Call r = device_load(false);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        expect_golden("EMVCLESS.XML", c.golden);
    }
    // The two JCB rows make two nodes: purchase first, then refund.
    std::string jcb = read_file(golden_path("upp_jcb.xml"));
    size_t first = jcb.find("<node tag=\"0x9F918701\">00</node>");
    size_t second = jcb.find("<node tag=\"0x9F918701\">20</node>");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // No floor limit: 10000 hundredths.
    EXPECT_NE(read_file(golden_path("upp_interac.xml")).find("<node tag=\"0x9F1B\">00002710</node>"),
              std::string::npos);
}

// The test-mode nodes belong to firmware 6.60.00 and later.
TEST_F(UppLoad, TestModeNodesFromFirmware66000) {
    auto make = [] {
        QD_load_t *l = QD_load_create();
        terminal(l, "0978");
        set(l, "", 32, "true");
        set(l, "A0000000031010", 6, "30.00", true);
        set(l, "A00000002501", 6, "30.00", true);
        return l;
    };
    start("6.59.99", make());
    ASSERT_EQ(device_load(false).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(file("EMVCLESS.XML").find("0xBF918203"), std::string::npos);
    EXPECT_TRUE(xmllint_accepts(file("EMVCLESS.XML"), "upp_65999.xml"));
    restart_with("6.60.0", make());
    Calls::Call r = device_load(false);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    expect_golden("EMVCLESS.XML", "upp_cless_testmode.xml");
    EXPECT_NE(file("EMVCLESS.XML").find("3102682612"), std::string::npos);
}

// The package names the UPP application and its major version.
TEST_F(UppLoad, E2ePackageVersion) {
    auto pkg = [](const std::string &ver) {
        return "keytype:IngenicoRSA|ver:" + ver + "|KEYID:KEY0001|SECURITY:" + b64("KEY0001\nk") +
               "|SECBINID:BIN0002|SECBIN:" + b64("BIN0002\nb") + "|TERMID:1234";
    };
    start("23.0.1", nullptr);
    size_t from = term->received().size();
    Calls::Call r = e2e(pkg("RBA23"), false);
    EXPECT_EQ(r.code, QD_RESULT_PARAMNOTSUPPORTED);
    EXPECT_EQ(r.error, "E2E Incorrect UPP version (RBA23)");
    for (const std::string &m : received_from(from)) {
        EXPECT_NE(m.substr(0, 3), "62.") << "nothing is uploaded";
    }
    // The version is named exactly, letter case too.
    r = e2e(pkg("upp23"), false);
    EXPECT_EQ(r.code, QD_RESULT_PARAMNOTSUPPORTED);
    EXPECT_EQ(r.error, "E2E Incorrect UPP version (upp23)");
    r = e2e(pkg("UPP23"), false);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(term->config("91.15"), "KEY0001");
}

TEST_F(UppLoad, MacWithAnEmptyKey) {
    start("6.6.0", nullptr);
    Calls c;
    ASSERT_EQ(QD_dev_macgen(h, "", "data", false, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = settle(c);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(term->received("80.").back(), "80.02" + std::string(40, '0') + b64("data"));
    EXPECT_EQ(value_of(r, "mac").size(), 8u);
    const std::string lg = log();
    EXPECT_NE(lg.find("Encoded MACDATA: " + std::to_string(b64("data").size()) + " bytes"), std::string::npos)
        << lg;
    EXPECT_EQ(lg.find(b64("data")), std::string::npos) << "neither the data nor the key shows: " << lg;
}

// A terminal with an API key secret answers its id and secret; no empty
// credential comes back; neither the password nor the secret shows in the
// device log, in text or in the hex dump of the link.
TEST_F(UppLoad, Credentials) {
    struct Case {
        const char *name;
        const char *user;
        const char *password;
        const char *secret;
        std::vector<std::pair<std::string, std::string>> want;
        std::vector<std::string> absent;
    } cases[] = {
        {"API key",
         "apikey-0001",
         "",
         "s3cr3t-api-key",
         {{"auth_apikey_id", "apikey-0001"}, {"auth_apikey_secret", "s3cr3t-api-key"}},
         {"username", "password"}},
        {"password",
         "merchant1",
         "pa55word",
         "",
         {{"username", "merchant1"}, {"password", "pa55word"}},
         {"auth_apikey_id", "auth_apikey_secret"}},
        {"nothing stored", "", "", "", {}, {"username", "password", "auth_apikey_id", "auth_apikey_secret"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        term->edit([&](rba::Profile &p) {
            p.config["14.4"] = c.user;
            p.config["14.5"] = c.password;
            p.config["14.6"] = c.secret;
        });
        start("6.6.0", nullptr);
        Calls::Call r = credentials();
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(term->received("61.14").back(),
                  "61.14" + gs() + "4" + fs() + "14" + gs() + "5" + fs() + "14" + gs() + "6");
        for (const auto &[k, v] : c.want) {
            EXPECT_EQ(value_of(r, k), v) << k;
        }
        for (const std::string &k : c.absent) {
            EXPECT_EQ(r.dict.find(k + "="), std::string::npos) << k << " in " << r.dict;
        }
        std::string lg = log();
        for (const char *secret : {c.password, c.secret}) {
            if (*secret == '\0') {
                continue;
            }
            EXPECT_EQ(lg.find(secret), std::string::npos) << secret;
            // The first bytes in hex, as a dump would show them.
            char hex[16];
            std::snprintf(hex, sizeof hex, "%02x %02x %02x", secret[0], secret[1], secret[2]);
            char hex_upper[16];
            std::snprintf(hex_upper, sizeof hex_upper, "%02X %02X %02X", secret[0], secret[1], secret[2]);
            EXPECT_EQ(lg.find(hex), std::string::npos) << hex;
            EXPECT_EQ(lg.find(hex_upper), std::string::npos) << hex_upper;
        }
        EXPECT_NE(lg.find("(credentials, not shown)"), std::string::npos);
    }
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Upp, LoadBoth, ::testing::Values(QD_DEV_TYPE_INGENICO_UPP),
                         [](const auto &) { return std::string("upp"); });
