// Files, receipts and forms pushed to the simulated RBA terminal: uploads
// reassembled byte for byte over TCP and a pseudo-terminal, the terminal's
// answers, the file-name checks, printing, and the forms a terminal lacks.
#include "rba_files_shared.h"

using namespace rbat;

namespace {

class RbaFiles : public FileTerm {};

struct LinkCase {
    bool pty;
    const char *version; // 15.00.00 on a serial link takes 247-byte blocks
};

// Kept apart from RbaFiles because GetParam works only in tests instantiated with a parameter; the
// TEST_F cases below have none.
class RbaUploadLinks : public RbaFiles, public ::testing::WithParamInterface<LinkCase> {};

// The profile's version is set before the terminal serves, so it is in place when open connects.
// All six sizes then go over that one connection, so a later upload also shows that the earlier
// ones left nothing behind.
TEST_P(RbaUploadLinks, ReassembledByteExact) {
    term->edit([](rba::Profile &p) { p.version = GetParam().version; });
    serve(GetParam().pty);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    for (size_t size : {1u, 31u, 3900u, 3990u, 9000u, 30000u}) {
        SCOPED_TRACE(size);
        std::string data = pattern(size);
        Calls::Call r = upload(data, "data.bin");
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        std::vector<rba::Upload> ups = term->uploads();
        ASSERT_FALSE(ups.empty());
        const rba::Upload &u = ups.back();
        EXPECT_EQ(u.name, "DATA.BIN");
        EXPECT_FALSE(u.package);
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not up to 30000
        // raw bytes.
        EXPECT_TRUE(u.data == data) << "sizes " << u.data.size() << " " << data.size();
        if (u.flags.size() > 100) {
            // Numbering starts at 01, so index 98 carries 99 and index 99, the hundredth block, is
            // back at 01; 00 is skipped.
            EXPECT_EQ(u.flags[99].substr(1), "01"); // the sequence wraps after 99
        }
    }
    // Makes sure the wrap check above really ran: 30000 bytes in blocks of at most 247 need at
    // least 122 of them.
    if (GetParam().pty) {
        EXPECT_GT(term->uploads().back().flags.size(), 100u);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, RbaUploadLinks,
                         ::testing::Values(LinkCase{false, "2300"}, LinkCase{true, "1500"}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // differ: a second case with the same pty value would clash.
                             return std::string(info.param.pty ? "pty_fw150000" : "tcp");
                         });

// A last block that is acknowledged but never answered counts as uploaded
// once 15000 ms have passed.
TEST_F(RbaFiles, NoFinalAnswerIsSuccessAfterTheWait) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // The number 0, not the digit '0', stands for no answer at all.
    term->edit([](rba::Profile &p) { p.upload_answer = 0; });
    int64_t t0 = Q_time_mono_ms();
    Calls::Call r = upload(pattern(5000), "quiet.dat", 40000);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    // The upper bound matters too: it shows that the upload ended by its own wait and not at the
    // 40000 ms limit given to settle.
    EXPECT_GE(Q_time_mono_ms() - t0, 15000);
    EXPECT_LT(Q_time_mono_ms() - t0, 20000);
}

// Any ".tgz" goes out as RECTANGLEDP.TGZ, a package, and the terminal is
// rebooted after it.
TEST_F(RbaFiles, TgzRenamedThenRebooted) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    std::string data = pattern(6000);
    Calls::Call r = upload(data, "update.tgz", 60000);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    const rba::Upload u = term->uploads().back();
    EXPECT_EQ(u.name, "RECTANGLEDP.TGZ");
    EXPECT_TRUE(u.package);
    EXPECT_TRUE(u.data == data);
    EXPECT_EQ(term->count_received("97."), 1u);
    // The terminal drops the link for its reboot.
    for (int i = 0; i < 100 && h->connected; ++i) {
        // At most 100 turns, so up to 10000 ms of clock; each turn then gives the loop a moment to
        // notice the lost link.
        Q_clock_advance_ms(100);
        until([&] { return !h->connected; }, 20);
    }
    EXPECT_FALSE(h->connected);
    std::string why;
    EXPECT_TRUE(
        in_order(term->received(), {"24.MSG.K3Z" + fs() + "TPROMPTLINE1,PLEASE WAIT", "62.", "97."}, &why))
        << why;
}

TEST_F(RbaFiles, PrintAndPaperOut) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    std::string receipt(2500, 'R');
    Calls p;
    ASSERT_EQ(QD_dev_print(h, receipt.data(), receipt.size(), Calls::cb, &p), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(p).code, QD_RESULT_SUCCESS);
    std::vector<std::string> pieces = term->received("91.");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].substr(0, 4) + pieces[1].substr(0, 4) + pieces[2].substr(0, 4), "91.191.291.3");
    // With the four-character heads cut off, the pieces must join into the receipt, with no byte
    // lost, doubled or moved.
    EXPECT_EQ(pieces[0].substr(4) + pieces[1].substr(4) + pieces[2].substr(4), receipt);
    term->edit([](rba::Profile &p) { p.paper = false; });
    Calls q;
    ASSERT_EQ(QD_dev_print(h, "x", 1, Calls::cb, &q), QD_RESULT_SUCCESS);
    // A print without paper still starts with success; the failure comes only through the
    // callback.
    Calls::Call r = settle(q);
    EXPECT_EQ(r.code, QD_RESULT_NOPAPER);
    EXPECT_EQ(r.error, "No paper");
}

// The first open asks for every form of the model and pushes exactly the
// missing ones; hardware parameters alone are not worth a push.
TEST_F(RbaFiles, MissingFormsPushed) {
    struct Case {
        const char *name;
        const char *model;
        std::vector<std::string> missing;
        // In sorted order, since the uploaded names are sorted before the comparison.
        std::vector<std::string> pushed;
    } cases[] = {
        {"one form", "iSC250", {"VQAMTV.K3Z"}, {"VQAMTV.K3Z"}},
        {"only hardware parameters", "iMP350", {"HWCNF.PAR"}, {}},
        {"parameters with an image", "iMP350", {"HWCNF.PAR", "VQAD.PNG"}, {"HWCNF.PAR", "VQAD.PNG"}},
        {"none", "iPP320", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh terminal: the second expects no uploads right after the first
        // has caused one.
        restart([&](rba::Profile &p) {
            p.model = c.model;
            for (const char *f : {"VQCSEL.K3Z", "VQASEL.K3Z", "VQCCOD.K3Z", "VQAMTV.K3Z", "VQAD.K3Z",
                                  "VQAD.PNG", "HWCNF.PAR"}) {
                // Only presence counts: the content "old" matches no real form, yet a file that is
                // there is not pushed again.
                p.files[std::string("/HOST/") + f] = "old";
            }
            for (const std::string &m : c.missing) {
                p.files.erase("/HOST/" + m);
            }
        });
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        std::vector<std::string> pushed;
        for (const rba::Upload &u : term->uploads()) {
            pushed.push_back(u.name);
        }
        std::sort(pushed.begin(), pushed.end());
        EXPECT_EQ(pushed, c.pushed);
        Calls nr;
        QD_dev_needs_reboot(h, Calls::cb, &nr);
        ASSERT_TRUE(nr.wait(1));
        bool yes = nr.at(0).dict.find("needs_reboot=yes") != std::string::npos;
        // The reboot answer follows what was pushed, not what is missing: with only HWCNF.PAR
        // absent it must not be yes.
        EXPECT_EQ(yes, !c.pushed.empty()) << nr.at(0).dict;
        for (const rba::Upload &u : term->uploads()) {
            size_t len = 0;
            uint32_t type = 0;
            for (uint32_t t = 1; t <= 7; ++t) {
                if (u.name == QD_rba_form_upload_name(t)) {
                    type = t;
                }
            }
            // The expected bytes depend on the model as well as on the form, so the model comes
            // from the open handle.
            const uint8_t *want = QD_rba_form_data(type, QD_dev_rba_data(h)->model, &len);
            ASSERT_NE(want, nullptr);
            EXPECT_TRUE(u.data == std::string(reinterpret_cast<const char *>(want), len)) << u.name;
            if (u.name == "HWCNF.PAR") {
                // Spelled out because the check above takes its expected bytes from the library's
                // own table and would not notice a wrong edit there.
                EXPECT_EQ(u.data, "BLUETOOTH_WAKE_UP_MODE=1\nBLUETOOTH_WAKE_UP_GENERIC=1\n"
                                  "BLUETOOTH_WAKE_UP_APPLE_SPP=1\nBLUETOOTH_WAKE_UP_APPLE_IAP_BT=1\n"
                                  "BLUETOOTH_WAKE_UP_BASE=1\nBLUETOOTH_WAKE_UP_OPENBT=1\n"
                                  "BLUETOOTH_SET_SEC_MODE=3\nECO_MODE_SET=600\nSTANDBY_DELAY=11\n");
            }
        }
    }
}

} // namespace

// Without this the TEST_P bodies in the shared header would not run in this program. The fixed
// name suits a single value; a second would need its own.
INSTANTIATE_TEST_SUITE_P(Rba, FilesBoth, ::testing::Values(QD_DEV_TYPE_INGENICO_RBA),
                         [](const auto &) { return std::string("rba"); });
