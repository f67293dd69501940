// The scanner types' real handles against the termsim program's scanners
// over a pseudo-terminal and loopback TCP: the default scan, a scan in
// pieces behind a stray line end, the record in hex, and profiles the
// program refuses.
#include "barcode_fixture.h"
#include "sim_program.h"

#include <cstdio>
#include <fstream>

using namespace bct;

namespace {

enum class Link { PTY, TCP };

class BarcodeSim : public kt::LoopTest, public ::testing::WithParamInterface<Link> {
  protected:
    simprog::Program prog;
    std::string dir;
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        char tmpl[] = "/tmp/barcode_sim_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        end();
        for (const char *f : {"/record.jsonl", "/profile.json"}) {
            std::remove((dir + f).c_str());
        }
        rmdir(dir.c_str());
        kt::LoopTest::TearDown();
    }
    int end() {
        if (h != nullptr) {
            QD_destroy(h, nullptr, nullptr);
            h = nullptr;
            rbat::handles_freed(loop);
        }
        return prog.end();
    }
    // termsim's scanner of type with the profile (none when empty) on the
    // link, and an open handle to it.
    void serve(const char *type, QD_dev_type_t dev, const std::string &profile, Link link) {
        std::vector<std::string> args = {link == Link::PTY ? "--pty" : "--listen"};
        if (link == Link::TCP) {
            args.emplace_back("127.0.0.1:0");
        }
        args.insert(args.end(), {"--type", type, "--record", dir + "/record.jsonl"});
        if (!profile.empty()) {
            std::ofstream(dir + "/profile.json") << profile;
            args.insert(args.end(), {"--profile", dir + "/profile.json"});
        }
        std::string first = prog.start(args);
        ASSERT_FALSE(first.empty());
        h = QD_create(link == Link::PTY ? QD_CONN_SERIAL : QD_CONN_IP, dev,
                      (link == Link::PTY ? first : "127.0.0.1:" + first).c_str(), nullptr, 0);
        ASSERT_NE(h, nullptr);
        Calls o;
        char err[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS) << o.at(0).error;
    }
    std::string barcode() {
        Calls c;
        EXPECT_EQ(QD_dev_read_barcode(h, Calls::cb, &c), QD_RESULT_SUCCESS);
        EXPECT_TRUE(c.wait(1));
        if (c.count() == 0) {
            return "no answer";
        }
        EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS) << c.at(0).error;
        return dict_of(c.at(0))["barcode"];
    }
};

// Every scan here comes again and again: one that comes while the handle
// still opens is dropped with the open, and the next one is read.
TEST_P(BarcodeSim, TheDefaultScanIsRead) {
    serve("generic_barcode", QD_DEV_TYPE_GENERIC_BARCODE, R"({"scans": [{"repeat_ms": 300}]})", GetParam());
    EXPECT_EQ(barcode(), "0123456789");
    int status = end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // What the scanner sent, byte for byte; it was sent nothing.
    std::vector<std::string> lines = simprog::lines_of(dir + "/record.jsonl");
    EXPECT_LT(simprog::find_line(lines, R"("dir":"tx","hex":"30 31 32 33 34 35 36 37 38 39 0D 0A")"),
              lines.size());
    EXPECT_EQ(simprog::find_line(lines, R"("dir":"rx")"), lines.size());
}

TEST_P(BarcodeSim, AScanInPiecesBehindAStrayLineEndIsReadEachTime) {
    const bool pty = GetParam() == Link::PTY;
    serve(pty ? "inateck" : "generic_barcode", pty ? QD_DEV_TYPE_INATECK : QD_DEV_TYPE_GENERIC_BARCODE,
          R"({"scans": [{"after_ms": 100, "text": "\n0123456789\r\n", "chunks": [1, 4, 3], "pause_ms": 30,
                         "repeat_ms": 300}]})",
          GetParam());
    EXPECT_EQ(barcode(), "0123456789");
    EXPECT_EQ(barcode(), "0123456789");
}

INSTANTIATE_TEST_SUITE_P(Links, BarcodeSim, ::testing::Values(Link::PTY, Link::TCP),
                         [](const ::testing::TestParamInfo<Link> &i) {
                             return i.param == Link::PTY ? "pty" : "tcp";
                         });

TEST_F(BarcodeSim, AProfileItCannotPlayIsRefused) {
    const std::string bad = dir + "/profile.json";
    for (const char *text :
         {R"({"scans": [{"text": "1\r", "beep": true}]})", R"({"scans": [{"chunks": [0]}]})",
          R"({"scans": {"text": "1\r"}})", R"({"paper": "ok"})"}) {
        SCOPED_TRACE(text);
        std::ofstream(bad) << text;
        EXPECT_EQ(prog.start({"--pty", "--type", "generic_barcode", "--profile", bad}), "");
        int status = prog.end();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
}

} // namespace
