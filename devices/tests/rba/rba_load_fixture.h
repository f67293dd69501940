// Loading the simulated terminal for payments: load data every load test
// builds, the goldens and xmllint, and a fixture that opens a terminal of
// a given version with a load.  Shared by the RBA and UPP load tests.
#ifndef KESTRIX_RBA_LOAD_FIXTURE_H
#define KESTRIX_RBA_LOAD_FIXTURE_H

#include "rba_term_fixture.h"

#include <corlane/codec.h>
#include <q_test_paths.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rbat {

inline std::string b64(const std::string &s) {
    char *t = Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, s.data(), s.size(), 0);
    std::string out = t;
    Q_free(t);
    return out;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string golden_path(const std::string &name) {
    return q_source_dir() + "/devices/tests/rba/data/load/" + name;
}

// xmllint, a reader nobody here wrote, accepts the text.
inline bool xmllint_accepts(const std::string &xml, const std::string &name) {
    std::string path = q_binary_dir() + "/rba_load_" + std::to_string(getpid()) + "_" + name;
    {
        std::ofstream out(path, std::ios::binary);
        out << xml;
    }
    int rc = std::system(("xmllint --noout '" + path + "'").c_str());
    std::remove(path.c_str());
    return rc == 0;
}

inline void set(QD_load_t *l, const char *key, uint64_t field, const char *value, bool cless = false) {
    ASSERT_TRUE(QD_load_set_emvfield(l, key, field, value, cless)) << key << " " << field;
}

// Terminal-wide values every load here carries, and a load identifier.
inline void terminal(QD_load_t *l, const char *currency = "0840") {
    set(l, "", 2, "0840");
    set(l, "", 3, currency);
    set(l, "", 8, "22");
    set(l, "", 9, "E0F8C8");
    set(l, "", 10, "F000F0A001");
    set(l, "", 31, "LD0042");
}

// Two RIDs with two contact AIDs each; the first AID has TACs and a
// description, the second neither; two CA keys.
inline void contact_aids(QD_load_t *l) {
    set(l, "A0000000031010", 1, "VISA CREDIT");
    set(l, "A0000000031010", 14, "12.34");
    set(l, "A0000000031010", 15, "50");
    set(l, "A0000000031010", 13, "20");
    set(l, "A0000000031010", 16, "DC4000A800");
    set(l, "A0000000031010", 18, "0010000000");
    set(l, "A0000000031010", 17, "DC4004F800");
    set(l, "A0000000031010", 12, "9F3704");
    set(l, "A0000000031010", 20, "8C");
    set(l, "A0000000031010", 5, "50.00");
    set(l, "A0000000031010", 19, "true");
    set(l, "A0000000031010", 29, "true");
    set(l, "A0000000032010", 1, "");
    set(l, "A0000000032010", 20, "008C");
    set(l, "A0000000041010", 1, "MASTERCARD");
    set(l, "A0000000041010", 9, "E0B8C8");
    set(l, "A0000000043060", 1, "MAESTRO");
    set(l, "A0000000043060", 29, "true");
    ASSERT_TRUE(QD_load_add_capk(l, "A000000003", "92", "996AF56F569187D09293C14810450ED8EE3357397B18A245",
                                 "03", "429C954A3859CEF91295F663C963E582ED6EB253"));
    ASSERT_TRUE(QD_load_add_capk(l, "A000000004", "EF", "A191CB87473F29349B5D60A88B3EAEE0973AA6F1A082F358",
                                 "03", "21766EBB0EE122AFB65D7845B73DB46BAB65427A"));
}

// Contactless entries for every scheme generator.
inline void cless_aids(QD_load_t *l) {
    set(l, "A0000000031010", 6, "100.00", true);
    set(l, "A0000000031010", 7, "25.00", true);
    set(l, "A0000000041010", 9, "E068C8", true);
    set(l, "A0000000041010", 7, "", true);
    set(l, "A0000000041010", 6, "150.00", true);
    set(l, "A0000001523010", 9, "E00808", true);
    set(l, "A0000001524010", 6, "20.00", true);
    set(l, "A00000002501", 6, "", true);
    set(l, "A00000002501", 5, "10.00", true);
    set(l, "A00000002501", 9, "E068C8", true);
}

class RbaLoad : public RbaTerm {
  protected:
    // Serves a terminal of this RBA version with the load, and opens it.
    void start(const char *version, QD_load_t *load, const char *encryption = "0") {
        term->edit([&](rba::Profile &p) {
            p.version = version;
            p.config["91.1"] = encryption;
        });
        serve();
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        if (load != nullptr) {
            Calls c;
            EXPECT_EQ(QD_dev_set_ld(h, load, false, Calls::cb, &c), QD_RESULT_SUCCESS);
            QD_load_destroy(load);
            ASSERT_TRUE(c.wait(1));
        }
    }
    void restart_with(const char *version, QD_load_t *load, const char *encryption = "0") {
        TearDown();
        SetUp();
        start(version, load, encryption);
    }
    Calls::Call device_load(bool full) {
        Calls c;
        EXPECT_EQ(QD_dev_load(h, full, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c, 120000);
    }
    Calls::Call e2e(const std::string &package, bool reload) {
        Calls c;
        EXPECT_EQ(QD_dev_load_e2e_keys(h, package.c_str(), reload, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c, 60000);
    }
    std::string file(const char *name) {
        auto files = term->profile().files;
        auto it = files.find(std::string("/HOST/") + name);
        return it != files.end() ? it->second : "";
    }
    bool has_file(const char *name) { return term->profile().files.count(std::string("/HOST/") + name) != 0; }
    // The uploaded file equals its golden and xmllint reads it.
    void expect_golden(const char *name, const char *golden) {
        SCOPED_TRACE(golden);
        std::string got = file(name);
        ASSERT_FALSE(got.empty()) << name << " was not uploaded";
        EXPECT_TRUE(xmllint_accepts(got, golden));
        std::string want = read_file(golden_path(golden));
        if (got != want) {
            std::string actual = q_binary_dir() + "/" + golden + ".actual";
            std::ofstream(actual, std::ios::binary) << got;
            ADD_FAILURE() << name << " differs from " << golden << "; written to " << actual;
        }
    }
};

} // namespace rbat

#endif
