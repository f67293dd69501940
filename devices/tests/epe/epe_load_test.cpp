// The EPE load against termsim's simulated EPE terminal over loopback TCP,
// on the manual clock: the three files it writes (compared with goldens and
// read by xmllint), the load identifier in EMV_CONF.XML and in the device
// information, the errors that stop a load, and the background picture the
// terminal is given (factory or missing: ours, then a reboot and a reload;
// custom: kept).
#include "epe_sim_fixture.h"
#include "rba/rba_load_fixture.h"

#include <corlane/clock.h>

#include <regex>

namespace {

using epet::Calls;

const char *const CAPK = "pinpad/files/EMV_CAPK.XML";
const char *const CONF = "pinpad/files/EMV_CONF.XML";
const char *const RANGES = "pinpad/files/CardRanges.xml";
const char *const WELCOME = "pinpad/files/Welcome.png";

std::string golden_path(const std::string &name) {
    return q_source_dir() + "/devices/tests/epe/data/load/" + name;
}

// The text without the blanks the writer puts between elements.
std::string squeezed(const std::string &xml) {
    return std::regex_replace(xml, std::regex(">\\s+<"), "><");
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return n;
}

// Three brands and an AID of no brand, on both interfaces where the load
// has them; two CA keys.
QD_load_t *fixture_load(const char *config) {
    QD_load_t *l = QD_load_create();
    auto set = [&](const char *key, uint64_t f, const char *v, bool cless = false) {
        QD_load_set_emvfield(l, key, f, v, cless);
    };
    set("", 2, "0840");
    set("", 3, "0840");
    set("", 8, "22");
    set("", 9, "E0F8C8");
    set("", 10, "F000F0A001");
    set("", 30, config);
    set("", 31, "LD0042");
    // Visa: an amount of 12.5 with exponent "02"; its TACs; an odd-length
    // version.
    set("A0000000031010", 4, "02");
    set("A0000000031010", 5, "12.5");
    set("A0000000031010", 16, "DC4000A800");
    set("A0000000031010", 17, "DC4004F800");
    set("A0000000031010", 18, "0010000000");
    set("A0000000031010", 20, "8C");
    set("A0000000031010", 29, "true");
    set("A0000000031010", 19, "false");
    set("A0000000031010", 6, "150.00", true);
    set("A0000000031010", 7, "25.00", true);
    // Mastercard, contact and contactless, without an exponent.
    set("A0000000041010", 5, "0.00");
    set("A0000000041010", 9, "E0B8C8", true);
    set("A0000000041010", 6, "100", true);
    // Brand 512: never a contactless application.
    set("A0000006200620", 20, "0001");
    set("A0000006200620", 20, "0001", true);
    // A RID no brand has.
    set("A0000009991010", 20, "101");
    QD_load_add_capk(l, "A000000003", "92", "ABCDEF0123", "03", "1122334455");
    QD_load_add_capk(l, "A000000004", "F1", "0123456789ABCDEF0", "010001", "6677889900");
    return l;
}

class EpeLoad : public epet::EpeSim {
  protected:
    QD_load_t *ld = nullptr;
    std::string config = "1";

    void SetUp() override {
        // Noon UTC, so the keys' dates are the same in every zone.
        Q_clock_set_manual(1700049600000); // 2023-11-15 12:00:00 UTC
        epet::EpeSim::SetUp();
    }
    void TearDown() override {
        epet::EpeSim::TearDown();
        QD_load_destroy(ld);
        Q_clock_set_real();
    }
    const QD_load_t *load() override {
        ld = fixture_load(config.c_str());
        return ld;
    }
    // Sets the handle's load identifier.
    void set_loadid(const char *id) {
        on_loop(h, [&] { QD_load_set_emvfield(h->load, "", 31, id, false); });
    }
    Calls::Call run_load() {
        Calls c;
        EXPECT_EQ(QD_dev_load(h, true, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
    // The file equals its golden, blanks between elements aside, and
    // xmllint reads it.
    void expect_golden(const char *path, const char *golden) {
        SCOPED_TRACE(golden);
        std::string got = term->file(path);
        ASSERT_FALSE(got.empty()) << path << " was not written";
        EXPECT_TRUE(rbat::xmllint_accepts(got, golden));
        EXPECT_EQ(got.back(), '\n');
        std::string want = rbat::read_file(golden_path(golden));
        if (squeezed(got) != squeezed(want)) {
            std::string actual = q_binary_dir() + "/" + golden + ".actual";
            std::ofstream(actual, std::ios::binary) << got;
            ADD_FAILURE() << path << " differs from " << golden << "; written to " << actual;
        }
    }
};

TEST_F(EpeLoad, WritesTheFilesAndStampsTheLoad) {
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(info("loadid"), "<none>");
    Calls::Call r = run_load();
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    expect_golden(CAPK, "EMV_CAPK.XML");
    expect_golden(CONF, "EMV_CONF.XML");
    expect_golden(RANGES, "CardRanges.xml");
    EXPECT_EQ(info("loadid"), "LD0042");
    EXPECT_NE(log().find("Caching new loadid: LD0042"), std::string::npos);
    // The merchant's picture stays; no reboot.
    EXPECT_EQ(term->file(WELCOME), termsim::epe::custom_background());
    EXPECT_EQ(term->requests("platform/restart"), 0);
    EXPECT_NE(log().find("Custom background image in use"), std::string::npos);

    // A reload replaces the identifier in our element, and the open reads
    // it back.
    set_loadid("LD0043");
    ASSERT_EQ(run_load().code, QD_RESULT_SUCCESS);
    std::string conf = term->file(CONF);
    EXPECT_EQ(count(conf, "<Ordanel>"), 1u) << conf;
    EXPECT_NE(conf.find("<loadid>LD0043</loadid>"), std::string::npos);
    on_loop(h, [&] { Q_hash_dict_remove(h->info, "loadid"); });
    close();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(info("loadid"), "LD0043");
}

// An element another spelling of ours left is found and replaced.
TEST_F(EpeLoad, IdentifierFoundInAnyLetterCase) {
    std::string conf = rbat::read_file(golden_path("EMV_CONF.XML"));
    size_t at = conf.find("<Ordanel>");
    ASSERT_NE(at, std::string::npos);
    conf.replace(at, 9, "<ORDANEL>");
    conf.replace(conf.find("</Ordanel>"), 10, "</ORDANEL>");
    conf.replace(conf.find("<loadid>LD0042</loadid>"), 23, "<LoadId>OLD</LoadId>");
    term->put_file(CONF, conf);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(info("loadid"), "OLD");
    ASSERT_EQ(run_load().code, QD_RESULT_SUCCESS);
    std::string got = term->file(CONF);
    EXPECT_EQ(count(got, "rdanel>") + count(got, "RDANEL>"), 2u) << got;
    EXPECT_NE(got.find(">LD0042<"), std::string::npos);
}

// What stops a load, and that the handle keeps the load identifier it had
// until the terminal took the whole load.
TEST_F(EpeLoad, FailuresKeepTheOldIdentifier) {
    struct Case {
        const char *name;
        const char *refuse;
        const char *conf; // EMV_CONF.XML on the terminal; nullptr the stock one
        const char *config;
        QD_result_t code;
        const char *error;
        bool conf_written;
    };
    const Case cases[] = {
        {"no responses", "",
         "<?xml version=\"1.0\"?><EMVTables><AIDList/><Tags/><ApprovedConfigurations/></EMVTables>", "1",
         QD_RESULT_DEVICE_ERROR, "emv load failure: couldn't find //EMVTables/EmvResponses", false},
        {"no configuration", "", "", "1", QD_RESULT_GENERICFAIL, "failed to read config: ", false},
        {"unsupported config", "", nullptr, "5", QD_RESULT_GENERICFAIL,
         "emv load failure: unsupported config '5'", false},
        {"capks refused", CAPK, nullptr, "1", QD_RESULT_DEVICE_ERROR, "failed to update EMV capk file",
         false},
        {"card ranges refused", RANGES, nullptr, "1", QD_RESULT_DEVICE_ERROR,
         "failed to update card ranges file", true},
    };
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The profile starts the store afresh.
        profile(std::string(R"({"refuse": ")") + c.refuse + "\"}");
        if (c.conf != nullptr) {
            term->put_file(CONF, c.conf);
        }
        on_loop(h, [&] {
            QD_load_set_emvfield(h->load, "", 30, c.config, false);
            Q_hash_dict_insert(h->info, "loadid", "BEFORE");
        });
        Calls::Call r = run_load();
        EXPECT_EQ(r.code, c.code) << r.error;
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
        EXPECT_EQ(info("loadid"), "BEFORE");
        EXPECT_EQ(term->file(CONF).find("LD0042") != std::string::npos, c.conf_written);
    }
}

// The field 30 choices and the empty one.
TEST_F(EpeLoad, ApprovedConfigurations) {
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    for (const char *c : {"", "3"}) {
        on_loop(h, [&] { QD_load_set_emvfield(h->load, "", 30, c, false); });
        ASSERT_EQ(run_load().code, QD_RESULT_SUCCESS);
        std::string conf = squeezed(term->file(CONF));
        if (*c == '\0') {
            EXPECT_NE(conf.find("<ApprovedConfigurations/>"), std::string::npos) << conf;
        } else {
            EXPECT_NE(conf.find("<Configuration ApprovalNumber=\"2-03804-1-3C-ULVS-0217-4.3.e\"/>"),
                      std::string::npos)
                << conf;
        }
    }
}

// A terminal showing the factory picture, or none, is given ours and
// rebooted; after the reboot the handle reopens and reloads it, and the
// picture it now has stays.
TEST_F(EpeLoad, BackgroundGivenThenRebooted) {
    for (const char *bg : {"factory", "none"}) {
        SCOPED_TRACE(bg);
        profile(std::string(R"({"reboot_ms": 500, "background": ")") + bg + "\"}");
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        EXPECT_EQ(term->has_file(WELCOME), std::string(bg) == "factory");
        int restarts = term->requests("platform/restart");
        int infos = term->requests("platform/sysinfo");
        size_t kept = count(log(), "Custom background image in use");
        // The load gives the terminal our picture and reboots it; the
        // handle comes back, opens the terminal afresh and loads it again,
        // keeping the picture now there.
        Calls::Call r = run_load();
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
        size_t len = 0;
        const uint8_t *ours = QD_epe_default_background(&len);
        EXPECT_EQ(term->file(WELCOME), std::string(reinterpret_cast<const char *>(ours), len));
        EXPECT_EQ(term->requests("platform/sysinfo"), infos + 1);
        EXPECT_TRUE(advance_until([&] { return count(log(), "Custom background image in use") == kept + 1; }))
            << log();
        EXPECT_EQ(info("loadid"), "LD0042");
        EXPECT_EQ(term->requests("platform/restart"), restarts + 1);
        close();
    }
}

// The load over EPEMUX, on a link the terminal made.
class EpeLoadMux : public EpeLoad {
  protected:
    bool over_mux() override { return true; }
};

TEST_F(EpeLoadMux, WritesTheFiles) {
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    Calls::Call r = run_load();
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    expect_golden(CAPK, "EMV_CAPK.XML");
    expect_golden(CONF, "EMV_CONF.XML");
    expect_golden(RANGES, "CardRanges.xml");
    EXPECT_EQ(info("loadid"), "LD0042");
}

} // namespace
