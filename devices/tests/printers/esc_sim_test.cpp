// The printer types' real handles against termsim's printers over a
// pseudo-terminal and loopback TCP, on the manual clock: each family opens,
// reports, prints and opens its drawer; a host that comes back finds the
// same printer; and the termsim program serves a printer on a pty and on a
// TCP port, recording every read and write in hex.
#include "esc_fixture.h"
#include "sim_program.h"

#include <cstdio>

using namespace esct;

namespace {

class EscSim : public EscTest, public ::testing::WithParamInterface<Link> {};

TEST_P(EscSim, EachFamilyOpensReportsPrintsAndOpensItsDrawer) {
    struct Row {
        tesc::Profile profile;
        const char *model;
    };
    for (const Row &r : {Row{tesc::Profile::epson(), "TM-T20II"}, Row{tesc::Profile::star(), "TSP650II"},
                         Row{tesc::Profile::seiko(), "RP-F10"}}) {
        SCOPED_TRACE(r.model);
        opened(r.profile, GetParam());
        EXPECT_EQ(info("device_model"), r.model);
        Calls::Call c = condition();
        EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
        EXPECT_EQ(dict_of(c)["printer"], "idle");
        EXPECT_EQ(dict_of(c)["cashdrawer"], "closed");
        Calls::Call p = print("Thank you\n");
        EXPECT_EQ(p.code, QD_RESULT_SUCCESS) << p.error;
        Calls::Call d = drawer();
        EXPECT_EQ(d.code, QD_RESULT_SUCCESS) << d.error;
        EXPECT_EQ(dict_of(condition())["cashdrawer"], "open");
        ASSERT_EQ(printer->prints().size(), 1u);
        EXPECT_EQ(printer->prints()[0].text, "Thank you\n");
        EXPECT_NE(printer->state().find("\"drawer\": \"open\""), std::string::npos);
    }
}

// The printer lives on when the host goes: a new handle opens it again and
// finds the drawer as the last one left it.
TEST_P(EscSim, AHostThatComesBackFindsTheSamePrinter) {
    opened(tesc::Profile::epson(), GetParam());
    ASSERT_EQ(drawer().code, QD_RESULT_SUCCESS);
    handle();
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_EQ(dict_of(condition())["cashdrawer"], "open");
    EXPECT_EQ(printer->count("GS I C"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Links, EscSim, ::testing::Values(Link::PTY, Link::TCP),
                         [](const ::testing::TestParamInfo<Link> &i) {
                             return i.param == Link::PTY ? "pty" : "tcp";
                         });

// ---- the termsim program ----

class EscProgram : public EscTest {
  protected:
    simprog::Program prog;
    std::string dir;

    void SetUp() override {
        EscTest::SetUp();
        char tmpl[] = "/tmp/esc_sim_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        end();
        std::remove((dir + "/record.jsonl").c_str());
        std::remove((dir + "/bad.json").c_str());
        rmdir(dir.c_str());
        EscTest::TearDown();
    }
    std::string run(std::vector<std::string> args) { return prog.start(std::move(args)); }
    // Stops the program (the handle first); answers its exit status.
    int end() {
        if (h != nullptr) {
            QD_destroy(h, nullptr, nullptr);
            h = nullptr;
            rbat::handles_freed(loop);
        }
        return prog.end();
    }
    void connect_to(QD_conn_t conn, QD_dev_type_t type, const std::string &location) {
        conn_ = conn;
        type_ = type;
        location_ = location;
        handle();
    }
    std::vector<std::string> record_lines() { return simprog::lines_of(dir + "/record.jsonl"); }
};

using simprog::find_line;

TEST_F(EscProgram, EpsonOnAPtyAnswersItsQueriesAndTheDrawer) {
    std::string record = dir + "/record.jsonl";
    std::string path = run({"--pty", "--type", "epson_esc", "--record", record});
    ASSERT_FALSE(path.empty());
    connect_to(QD_CONN_SERIAL, QD_DEV_TYPE_EPSON_ESC, path);
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_EQ(info("device_model"), "TM-T20II");
    EXPECT_EQ(dict_of(condition())["cashdrawer"], "closed");
    EXPECT_EQ(drawer().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(dict_of(condition())["cashdrawer"], "open");
    int status = end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> lines = record_lines();
    // GS I C and its answer, byte for byte.
    size_t ask = find_line(lines, R"("dir":"rx","hex":"1D 49 43")");
    ASSERT_LT(ask, lines.size());
    EXPECT_NE(find_line(lines, R"("dir":"tx","hex":"5F 54 4D 2D 54 32 30 49 49 00")", ask), lines.size());
    EXPECT_NE(find_line(lines, R"("dir":"rx","hex":"10 04 04")"), lines.size());
    // DLE EOT 1: closed (0x16) before the pulse, open (0x12) after it.
    size_t closed = find_line(lines, R"("dir":"tx","hex":"16")");
    size_t pulse = find_line(lines, "10 14 01 00 02");
    EXPECT_LT(closed, pulse);
    EXPECT_LT(pulse, lines.size());
    EXPECT_LT(find_line(lines, R"("dir":"tx","hex":"12")", pulse), lines.size());
    EXPECT_EQ(find_line(lines, R"("dir":"tx","hex":"16")", pulse), lines.size());
}

TEST_F(EscProgram, StarOnATcpPortAnswersTheFirmwareQuery) {
    std::string port = run({"--listen", "127.0.0.1:0", "--type", "star_line"});
    ASSERT_FALSE(port.empty());
    connect_to(QD_CONN_IP, QD_DEV_TYPE_STAR_LINE, "127.0.0.1:" + port);
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_EQ(info("device_fwver"), "TSP650II (STR_T-001) Ver1.0");
    EXPECT_EQ(info("device_model"), "TSP650II");
    EXPECT_EQ(info("device_manuf"), "Star Micronics");
}

TEST_F(EscProgram, AProfileMemberItDoesNotKnowIsRefused) {
    const std::string bad = dir + "/bad.json";
    for (const char *text :
         {R"({"model": "TM-T20II", "colour": "red"})", R"({"paper": "wet"})", R"({"drawer": "ajar"})",
          R"({"reader": {"connected": true, "beep": true}})", R"({"errors": ["melted"]})"}) {
        SCOPED_TRACE(text);
        std::ofstream(bad) << text;
        EXPECT_EQ(run({"--pty", "--type", "seiko", "--profile", bad}), "");
        int status = end();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
}

} // namespace
