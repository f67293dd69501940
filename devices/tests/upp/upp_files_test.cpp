// Files and forms pushed to the simulator's UPP terminal: 8000-byte blocks
// reassembled byte for byte, every file flagged as a package, the long
// final wait of an .ogz package, and the twelve form types a terminal lacks
// (approval forms and videos on the models that show them).
#include "rba/rba_files_shared.h"
#include "upp/upp.h"

#include <algorithm>

using namespace rbat;

namespace {

class UppFiles : public FileTerm {
  public:
    UppFiles() { dev_type = QD_DEV_TYPE_INGENICO_UPP; }
};

const char *const all_forms[] = {"VQCSEL.K3Z",   "VQASEL.K3Z",    "VQCCOD.K3Z",    "VQAMTV.K3Z",
                                 "VQAD.K3Z",     "VQAD.PNG",      "VQAPPRMC.K3Z",  "VQAPPRVI.K3Z",
                                 "VQAPPRDI.K3Z", "VQAPPRMC.WEBM", "VQAPPRVI.WEBM", "VQAPPRDI.WEBM"};

// A plain text file goes as a package in blocks of at most 8000 bytes (the
// simulator refuses larger ones), and arrives whole.
TEST_F(UppFiles, TextFileInPackageBlocks) {
    term->edit([](rba::Profile &p) {
        for (const char *f : all_forms) {
            p.files[std::string("/HOST/") + f] = "old";
        }
    });
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << log();
    for (size_t size : {3u, 7952u, 20000u}) {
        SCOPED_TRACE(size);
        std::string data = pattern(size);
        Calls::Call r = upload(data, "notes.txt");
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        const rba::Upload u = term->uploads().back();
        EXPECT_EQ(u.name, "NOTES.TXT");
        EXPECT_TRUE(u.package);
        EXPECT_TRUE(u.data == data) << u.data.size();
        EXPECT_EQ(u.flags.front()[0], size < 4000 ? '0' : '1');
    }
}

// An .ogz package's last block waits 600000 ms for the terminal's final
// answer before it counts as taken.
TEST_F(UppFiles, OgzFinalWait) {
    term->edit([](rba::Profile &p) {
        for (const char *f : all_forms) {
            p.files[std::string("/HOST/") + f] = "old";
        }
    });
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    term->edit([](rba::Profile &p) { p.upload_answer = 0; });
    int64_t t0 = Q_time_mono_ms();
    Calls c;
    ASSERT_EQ(QD_dev_upload_file_data(h, "pkg", 3, "app.ogz", Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(until([&] { return term->count_received("62.") == 1; }, 5000));
    // Far past the RBA terminals' wait, and the upload still waits.
    while (Q_time_mono_ms() - t0 < 590000) {
        Q_clock_advance_ms(10000);
        until([&] { return c.count() > 0; }, 5);
    }
    EXPECT_EQ(c.count(), 0u);
    Calls::Call r = settle(c, 30000);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_GE(Q_time_mono_ms() - t0, 600000);
}

// The first open asks for each of the twelve form types the model has and
// pushes exactly the missing ones, with no reboot after them.
TEST_F(UppFiles, MissingFormsPushed) {
    std::vector<std::string> twelve(std::begin(all_forms), std::end(all_forms));
    std::vector<std::string> six(twelve.begin(), twelve.begin() + 6);
    struct Case {
        const char *name;
        const char *model;
        std::vector<std::string> missing;
        std::vector<std::string> pushed;
    } cases[] = {
        {"l3000 lacks all", "L3000", twelve, six},
        {"l8000 lacks all", "L8000", twelve, twelve},
        {"s4000 lacks all", "S4000", twelve, {"VQAD.K3Z", "VQAD.PNG", "VQCCOD.K3Z"}},
        {"m3500 lacks a video", "M3500", {"VQAPPRVI.WEBM"}, {"VQAPPRVI.WEBM"}},
        {"only the hardware parameters of an RBA terminal", "L5000", {"HWCNF.PAR"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart([&](rba::Profile &p) {
            p.model = c.model;
            for (const char *f : all_forms) {
                p.files[std::string("/HOST/") + f] = "old";
            }
            for (const std::string &m : c.missing) {
                p.files.erase("/HOST/" + m);
            }
        });
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << log();
        std::vector<std::string> pushed;
        for (const rba::Upload &u : term->uploads()) {
            pushed.push_back(u.name);
            EXPECT_TRUE(u.package) << u.name;
        }
        std::sort(pushed.begin(), pushed.end());
        std::vector<std::string> want = c.pushed;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(pushed, want);
        EXPECT_EQ(term->count_received("63."), std::string(c.model) == "S4000"   ? 3u
                                               : std::string(c.model) == "L3000" ? 6u
                                                                                 : 12u);
        Calls nr;
        QD_dev_needs_reboot(h, Calls::cb, &nr);
        ASSERT_TRUE(nr.wait(1));
        EXPECT_EQ(nr.at(0).dict.find("needs_reboot=yes"), std::string::npos) << nr.at(0).dict;
        for (const rba::Upload &u : term->uploads()) {
            uint32_t type = 0;
            for (uint32_t t = 1; t <= 12; ++t) {
                if (u.name == QD_upp_form_upload_name(t)) {
                    type = t;
                }
            }
            size_t len = 0;
            const uint8_t *shipped = QD_rba_form_data(type, QD_dev_rba_data(h)->model, &len);
            ASSERT_NE(shipped, nullptr) << u.name;
            EXPECT_TRUE(u.data == std::string(reinterpret_cast<const char *>(shipped), len)) << u.name;
        }
        if (!want.empty()) {
            EXPECT_NE(log().find("Need to upload form " + want[0]), std::string::npos);
        }
    }
}

// The Lane models share one set of videos; the Move models have their own;
// the shipped forms carry the model's name.
TEST_F(UppFiles, ShippedFormsPerModelClass) {
    size_t a = 0, b = 0, m = 0;
    const uint8_t *l8 = QD_rba_form_data(10, UPP_MODEL_L8000, &a);
    const uint8_t *l5 = QD_rba_form_data(10, UPP_MODEL_L5000, &b);
    const uint8_t *mv = QD_rba_form_data(10, UPP_MODEL_MOVE, &m);
    ASSERT_TRUE(l8 != nullptr && l5 != nullptr && mv != nullptr);
    EXPECT_EQ(l8, l5);
    EXPECT_NE(l8, mv);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(l8), 4), "\x1a\x45\xdf\xa3");
    EXPECT_EQ(QD_rba_form_data(7, UPP_MODEL_L3000, &a), nullptr);
    EXPECT_EQ(QD_rba_form_data(1, UPP_MODEL_S4000, &a), nullptr);
    const uint8_t *idle = QD_rba_form_data(5, UPP_MODEL_L7000, &a);
    ASSERT_NE(idle, nullptr);
    std::string form(reinterpret_cast<const char *>(idle), a);
    EXPECT_NE(form.find("terminalname=\"Lane/7000\""), std::string::npos);
    EXPECT_NE(form.find("backgroundcolor=\"D7D7D7\""), std::string::npos);
    EXPECT_NE(form.find("width=\"800\" height=\"480\""), std::string::npos);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Upp, FilesBoth, ::testing::Values(QD_DEV_TYPE_INGENICO_UPP),
                         [](const auto &) { return std::string("upp"); });
