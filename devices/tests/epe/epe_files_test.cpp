// The EPE uploads against termsim's simulated EPE terminal over loopback
// TCP, on the manual clock: single files (a new background picture reboots
// the terminal, any other file does not), packages built by Python's
// tarfile (what is sent, what is ignored, a refused file, a missing RPM),
// whitelists, and the reboot asked for by the caller.
#include "epe_sim_fixture.h"
#include "rba/rba_load_fixture.h"

#include <corlane/clock.h>

namespace {

using epet::Calls;

std::string tar_fixture(const char *name) {
    return rbat::read_file(q_source_dir() + "/devices/tests/epe/data/files/" + name);
}

class EpeFiles : public epet::EpeSim {
  protected:
    void SetUp() override {
        Q_clock_set_manual(1700000000000);
        epet::EpeSim::SetUp();
        profile(R"({"reboot_ms": 500})");
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    }
    void TearDown() override {
        epet::EpeSim::TearDown();
        Q_clock_set_real();
    }
    Calls::Call upload(const std::string &data, const char *name) {
        Calls c;
        QD_result_t r = QD_dev_upload_file_data(h, data.data(), data.size(), name, Calls::cb, &c);
        if (r != QD_RESULT_SUCCESS) {
            return Calls::Call{r, "refused at once", ""};
        }
        return settle(c);
    }
};

TEST_F(EpeFiles, SingleFilesAndTheBackgroundReboot) {
    struct Case {
        const char *name;
        const char *path;
        bool reboots;
    };
    const Case cases[] = {
        {"logo.png", "pinpad/files/logo.png", false},
        {"WhiteList.xml", "pinpad/files/WhiteList.xml", false},
        {"Welcome.png", "pinpad/files/Welcome.png", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int restarts = term->requests("platform/restart");
        int clears = term->requests("package/clear");
        std::string data = std::string("picture of ") + c.name;
        Calls::Call r = upload(data, c.name);
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
        EXPECT_EQ(term->file(c.path), data);
        EXPECT_EQ(term->requests("package/clear"), clears + (c.reboots ? 2 : 1)) << "the reload clears too";
        EXPECT_EQ(term->requests("platform/restart"), restarts + (c.reboots ? 1 : 0));
    }
    EXPECT_NE(log().find("Uploaded file: pinpad/files/Welcome.png"), std::string::npos);
}

TEST_F(EpeFiles, Packages) {
    struct Case {
        const char *name;
        const char *fixture;
        const char *refuse;
        QD_result_t code;
        const char *error;
        int loads;      // package/load requests
        bool installed; // the terminal installed (and restarted)
    };
    const Case cases[] = {
        // A manifest and two RPMs, no signature: three files go, the
        // directory and the text file stay behind.
        {"whole", "package.tar", "", QD_RESULT_SUCCESS, "", 3, true},
        {"second refused", "package.tar", "app-1.0.rpm", QD_RESULT_DEVICE_ERROR,
         "Upload failed: rejected app-1.0.rpm (file app-1.0.rpm)", 2, false},
        {"no rpm", "no_rpm.tar", "", QD_RESULT_PARAMNOTSUPPORTED,
         "can't load package, tar was missing files: *.rpm", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        profile(std::string(R"({"refuse": ")") + c.refuse + "\"}");
        int loads = term->requests("package/load");
        int installs = term->requests("package/install");
        int restarts = term->requests("platform/restart");
        Calls::Call r = upload(tar_fixture(c.fixture), "update.tar");
        EXPECT_EQ(r.code, c.code) << r.error << "\n" << log();
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(term->requests("package/load") - loads, c.loads);
        EXPECT_EQ(term->requests("package/install") - installs, c.installed ? 1 : 0);
        // The terminal's own restart for the install: no restart request.
        EXPECT_EQ(term->requests("platform/restart"), restarts);
        if (c.installed) {
            auto files = term->installed();
            ASSERT_EQ(files.size(), 3u);
            std::string rpm;
            for (int i = 0; i < 300; ++i) {
                rpm += "RPM-A";
            }
            EXPECT_EQ(files["app-1.0.rpm"], rpm);
            EXPECT_EQ(files.count("manifest.xml"), 1u);
            EXPECT_EQ(files.count("lib-2.0.rpm"), 1u);
            EXPECT_EQ(files.count("README.txt"), 0u);
        }
    }
}

// Both whitelist files go to the pinpad files, then one reboot.
TEST_F(EpeFiles, Whitelist) {
    int restarts = term->requests("platform/restart");
    Calls::Call r = upload(tar_fixture("whitelist.tar"), "wl.tar");
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    EXPECT_EQ(term->file("pinpad/files/WhiteList.xml"),
              "<white_list><range from=\"4\" to=\"4\"/></white_list>\n");
    EXPECT_EQ(term->file("pinpad/files/WhiteList.xml.sig"), "SIGNATURE");
    EXPECT_EQ(term->requests("platform/restart"), restarts + 1);
    EXPECT_EQ(term->requests("file/put"), 2 + 3) << "the two files, then the reload's three";
}

// The caller's reboot shows the notice, restarts the terminal and waits
// the first reconnect delay.
TEST_F(EpeFiles, Reboot) {
    Calls c;
    ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = settle(c);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    EXPECT_EQ(term->requests("platform/restart"), 1);
    EXPECT_EQ(h->first_reconnect_delay_ms, 15000u);
    EXPECT_NE(log().find("<set id=\"Message\">\"Rebooting\"</set>"), std::string::npos) << log();
}

// A package over EPEMUX, on a link the terminal made: the files cross in
// pieces of the terminal's buffer.
class EpeFilesMux : public EpeFiles {
  protected:
    bool over_mux() override { return true; }
};

TEST_F(EpeFilesMux, Package) {
    profile(R"({"mux": {"buffer": 512}})");
    Calls::Call r = upload(tar_fixture("package.tar"), "update.tar");
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    auto files = term->installed();
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files["lib-2.0.rpm"].size(), 1000u);
}

} // namespace
