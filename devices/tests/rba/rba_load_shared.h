// Load tables both dialects run, with a column where they differ: each
// test program that includes this instantiates LoadBoth with its device
// type.
#ifndef KESTRIX_RBA_LOAD_SHARED_H
#define KESTRIX_RBA_LOAD_SHARED_H

#include "rba_load_fixture.h"

namespace rbat {

inline const char security_file[] = "KEY0001\nsecurity key bytes \x01\x02\xff";
inline const char secbin_file[] = "BIN0002\nsecond file";

inline std::string package(const std::string &ver = "rba23", const std::string &termid = "12345678") {
    return "keytype:IngenicoRSA|ver:" + ver + "|KEYID:KEY0001|SECURITY:" + b64(security_file) +
           "|SECBINID:BIN0002|SECBIN:" + b64(secbin_file) + "|TERMID:" + termid;
}

class LoadBoth : public RbaLoad, public ::testing::WithParamInterface<QD_dev_type_t> {
  public:
    LoadBoth() { dev_type = GetParam(); }
};

// A second load of the same package on a TransArmor terminal writes
// nothing that reads back as the package's value; a TERMID shorter than 8
// is stored centred (the odd fill on the left), reads back otherwise and
// is written again.
TEST_P(LoadBoth, E2eSecondLoadWritesNothing) {
    const std::string ver = upp() ? "UPP23" : "RBA23";
    struct Case {
        const char *termid;
        const char *stored;
    } cases[] = {{"12345678", "12345678"}, {"ABCDE", "00ABCDE0"}, {"T7", "000T7000"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.termid);
        restart_with(upp() ? "23.0.12" : "230C", nullptr, "10");
        Calls::Call first = e2e(package(ver, c.termid), false);
        ASSERT_EQ(first.code, QD_RESULT_SUCCESS) << first.error;
        EXPECT_EQ(file("SECURITY.PGZ"), std::string(security_file, sizeof security_file - 1));
        EXPECT_EQ(file("SECBIN.PGZ"), secbin_file);
        EXPECT_EQ(term->config("4.13"), c.stored);
        EXPECT_EQ(term->config("91.15"), "KEY0001");
        std::string loading = "24.MSG.K3Z" + fs() + "TPROMPTLINE1,LOADING...";
        std::string why;
        EXPECT_TRUE(in_order(received_from(0), {"62.", "62.", "60.4" + gs() + "13", loading}, &why)) << why;

        rba::Profile before = term->profile();
        size_t from = term->received().size();
        size_t uploads = term->uploads().size();
        Calls::Call second = e2e(package(ver, c.termid), false);
        ASSERT_EQ(second.code, QD_RESULT_SUCCESS) << second.error;
        EXPECT_EQ(term->uploads().size(), uploads);
        EXPECT_EQ(term->profile().files, before.files);
        EXPECT_EQ(term->profile().config, before.config);
        std::vector<std::string> asked;
        for (const std::string &m : received_from(from)) {
            if (m.compare(0, 3, "24.") != 0) {
                asked.push_back(m);
            }
        }
        std::vector<std::string> want{"61.0091" + gs() + "0015", "61.0092" + gs() + "0002",
                                      "61.0004" + gs() + "0013"};
        if (std::string(c.termid).size() < 8) {
            want.push_back("60.4" + gs() + "13" + gs() + c.stored);
        }
        EXPECT_EQ(asked, want);
    }
    // The stored value is compared without regard to case.
    term->edit([](rba::Profile &p) { p.config["91.15"] = "key0001"; });
    size_t uploads = term->uploads().size();
    ASSERT_EQ(e2e(package(ver, "T7"), false).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(term->uploads().size(), uploads);
    // Reload writes everything again.
    size_t from = term->received().size();
    ASSERT_EQ(e2e(package(ver, "T7"), true).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(term->uploads().size(), uploads + 2);
    std::string why;
    EXPECT_TRUE(in_order(received_from(from), {"62.", "62.", "60.4" + gs() + "13" + gs() + "000T7000"}, &why))
        << why;
    EXPECT_EQ(term->count_received("61.0091"), 3u) << "reload reads nothing";
}

} // namespace rbat

#endif
