// The scripted terminal through the real queue: its default chip card, a
// cancel during a delayed step, every result word a script may give, and
// the record of calls with their arguments (read back with the JSON reader).
#include "fake/fake.h"
#include "kestrix_fixture.h"

#include <corlane/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using kt::Calls;

namespace {

// The scripted driver takes the place of an existing device type and is reached through a TCP
// address whose far end is a test backend. SetUp installs both before open() creates the handle
// and waits for its answer. After that run() queues one call at a time and blocks for its result,
// whose data the tests search as the fixture's key=value text. The log beside the script is parsed
// by records(). The variable here keeps the driver's own destroy function for the wrapper that
// create() installs.
void (*real_destroy)(QD_t *) = nullptr;

// The driver as the library builds it; its destroy also tells the fixture
// the handle was freed.
bool create(QD_t *h) {
    // On failure the slots are left alone, so the wrapper is never installed without a real
    // function behind it.
    if (!QD_fake_create(h)) {
        return false;
    }
    // Must be read before the slot is overwritten, or the wrapper would call itself.
    real_destroy = h->slots.destroy;
    h->slots.destroy = [](QD_t *h) {
        real_destroy(h);
        kt::fake_destroy(h);
    };
    return true;
}

class FakeTerminal : public kt::LoopTest {
  protected:
    // Registered by address in SetUp, so TearDown clears the registration before this member goes
    // away.
    kt::Backend backend;
    QD_t *h = nullptr;
    std::string dir;

    void SetUp() override {
        kt::LoopTest::SetUp();
        char tmpl[] = "/tmp/fake_terminal_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        QD_fake_enable(dir.c_str());
        // From here QD_create for this type goes through create() above, with the wrapped destroy
        // slot.
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, create, 0x3ff);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
    }
    void TearDown() override {
        // The handle is destroyed while its backend is still registered and the loop still runs.
        if (h != nullptr) {
            destroy(h);
        }
        QD_fake_enable(nullptr);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", nullptr, nullptr);
        kt::LoopTest::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }

    // The file is named after the address passed to QD_create, so the two have to change together.
    void script(const std::string &text) { std::ofstream(dir + "/term:1.json") << text; }
    void open() {
        // Makes a new handle on each call and overwrites h, so a test opens once and leaves the
        // release to TearDown.
        h = QD_create(QD_CONN_IP, QD_DEV_TYPE_INGENICO_RBA, "term:1", nullptr, 0);
        ASSERT_NE(h, nullptr);
        Calls o;
        char err[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS);
    }
    // A refused call and an unanswered one both come back as QD_RESULT_NONE; the EXPECT on r tells
    // them apart in the test output.
    Calls::Call run(const std::function<QD_result_t(QD_done_cb, void *)> &call) {
        Calls c;
        QD_result_t r = call(Calls::cb, &c);
        EXPECT_EQ(r, QD_RESULT_SUCCESS);
        if (r != QD_RESULT_SUCCESS || !c.wait(1)) {
            return Calls::Call{QD_RESULT_NONE, "no callback", ""};
        }
        return c.at(0);
    }
    // The recorded calls, each parsed by the JSON reader.
    std::vector<Q_json_t *> records() {
        // The caller owns the trees in the returned vector and has to destroy each of them.
        std::vector<Q_json_t *> out;
        std::ifstream in(dir + "/term:1.calls.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            char err[128] = "";
            Q_json_t *j = Q_json_read(line.c_str(), line.size(), 0, err, sizeof err, nullptr, nullptr);
            EXPECT_NE(j, nullptr) << err << ": " << line;
            if (j != nullptr) {
                out.push_back(j);
            }
        }
        return out;
    }
};

TEST_F(FakeTerminal, PaymentStartGivesTheChipCardAndRecordsTheArguments) {
    script("{}");
    open();
    Calls::Call c = run([&](QD_done_cb cb, void *t) {
        return QD_dev_payment_start(h, 1, 1234, false, 7, 30000, nullptr, nullptr, cb, t);
    });
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);
    // Matching the key together with the first tag shows that the chip data begin with 9F34.
    EXPECT_NE(c.dict.find("icc=9F34"), std::string::npos) << c.dict;
    EXPECT_NE(c.dict.find("needcontinue=yes"), std::string::npos) << c.dict;
    c = run([&](QD_done_cb cb, void *t) {
        return QD_dev_payment_continue(h, 1234, false, nullptr, nullptr, cb, t);
    });
    EXPECT_NE(c.dict.find("goonline=yes"), std::string::npos) << c.dict;
    c = run([&](QD_done_cb cb, void *t) { return QD_dev_display_string(h, "Hello \"there\"", cb, t); });
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);

    auto recs = records();
    // Start, continue and display: opening leaves no line in this setup, so the payment start is
    // at index 0.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_STREQ(Q_json_get_text(recs[0], "op"), "QD_dev_payment_start");
    EXPECT_STREQ(Q_json_get_text(Q_json_get(recs[0], "args"), "amount"), "1234");
    EXPECT_STREQ(Q_json_get_text(Q_json_get(recs[0], "args"), "timeout_ms"), "30000");
    EXPECT_STREQ(Q_json_get_text(recs[0], "result"), "SUCCESS");
    EXPECT_STREQ(Q_json_get_text(Q_json_get(recs[0], "data"), "needcontinue"), "yes");
    EXPECT_STREQ(Q_json_get_text(recs[1], "op"), "QD_dev_payment_continue");
    EXPECT_STREQ(Q_json_get_text(Q_json_get(recs[2], "args"), "text"), "Hello \"there\"");
    for (Q_json_t *j : recs) {
        Q_json_destroy(j);
    }
}

TEST_F(FakeTerminal, ScriptedStepsPlayInOrderThenSuccess) {
    script(R"({"QD_dev_print": [{"result": "NOPAPER", "error": "out of paper"},
                                {"result": "SUCCESS", "data": {"printed": "yes"}}]})");
    open();
    auto print = [&](QD_done_cb cb, void *t) { return QD_dev_print(h, "abc", 3, cb, t); };
    Calls::Call c = run(print);
    EXPECT_EQ(c.code, QD_RESULT_NOPAPER);
    EXPECT_EQ(c.error, "out of paper");
    c = run(print);
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);
    EXPECT_NE(c.dict.find("printed=yes"), std::string::npos) << c.dict;
    // The steps are spent, so the call succeeds and must not repeat the data of the second step.
    c = run(print);
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(c.dict.find("printed"), std::string::npos) << c.dict;
}

TEST_F(FakeTerminal, InfoLoaAndCapabilitiesComeFromTheScript) {
    script(R"({"info": {"model": "FK-1"}, "loa": "LOA 1.0", "capabilities": "0x21"})");
    open();
    Calls::Call c = run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); });
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);
    EXPECT_NE(c.dict.find("model=FK-1"), std::string::npos) << c.dict;
    // The serial number defaults to the script's name.
    EXPECT_NE(c.dict.find("serialnum=term:1"), std::string::npos) << c.dict;
    c = run([&](QD_done_cb cb, void *t) { return QD_dev_loas(h, cb, t); });
    EXPECT_NE(c.dict.find("loa=LOA 1.0"), std::string::npos) << c.dict;
    uint32_t caps = 0;
    // Calls the driver's slot directly, past the queue, and therefore on the loop.
    on_loop(h, [&] { caps = h->slots.caps(h); });
    EXPECT_EQ(caps, 0x21u);
}

TEST_F(FakeTerminal, LoadIdentifierEchoesTheLastLoad) {
    script("{}");
    open();
    QD_load_t *ld = QD_load_create();
    ASSERT_TRUE(QD_load_set_configfield(ld, 31, "LD-77"));
    Calls::Call c = run([&](QD_done_cb cb, void *t) { return QD_dev_set_ld(h, ld, false, cb, t); });
    // run() has already waited for the answer, so the call is done with the load.
    QD_load_destroy(ld);
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    c = run([&](QD_done_cb cb, void *t) { return QD_dev_get_loadidentifier(h, cb, t); });
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);
    EXPECT_NE(c.dict.find("loadid=LD-77"), std::string::npos) << c.dict;
}

TEST_F(FakeTerminal, CancelEndsADelayedStepOnce) {
    script(R"({"QD_dev_print": [{"result": "SUCCESS", "delay_ms": 3600000}]})");
    open();
    Calls p;
    ASSERT_EQ(QD_dev_print(h, "slow", 4, Calls::cb, &p), QD_RESULT_SUCCESS);
    // Until the step's delay runs on the loop.
    bool waiting = false;
    // Cancelling before the delay runs could catch the call while still queued. The hour-long
    // delay itself cannot end during the test.
    while (!waiting) {
        on_loop(h, [&] { waiting = h->delay_running; });
    }
    Calls c;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(p.wait(1));
    EXPECT_EQ(p.at(0).code, QD_RESULT_CANCEL);
    // A later call runs normally and the cancelled one never answers again.
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_print(h, "next", 4, cb, t); }).code,
              QD_RESULT_SUCCESS);
    // Checked after another call has completed, which gives a second answer to the cancelled print
    // time to show up.
    EXPECT_EQ(p.count(), 1u);
    auto recs = records();
    // Just the two prints; the cancel is visible as the first one's result.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(Q_json_get_text(recs[0], "result"), "CANCEL");
    EXPECT_STREQ(Q_json_get_text(Q_json_get(recs[0], "args"), "text"), "slow");
    for (Q_json_t *j : recs) {
        Q_json_destroy(j);
    }
}

TEST_F(FakeTerminal, EveryResultWordIsPlayed) {
    std::vector<int> codes;
    std::string steps;
    // Walks the codes as an unbroken range, and the check of w stops the test where a code has no
    // word.
    for (int code = QD_RESULT_SUCCESS; code <= QD_RESULT_PAPERJAM; ++code) {
        const char *w = QD_result_to_str(code);
        ASSERT_NE(w, nullptr);
        steps += std::string(steps.empty() ? "" : ",") + "{\"result\": \"" + w + "\"}";
        codes.push_back(code);
    }
    script("{\"QD_dev_display_string\": [" + steps + "]}");
    open();
    // One step is used per call, so the codes are replayed in the order in which they were written
    // to the script.
    for (int code : codes) {
        Calls::Call c = run([&](QD_done_cb cb, void *t) { return QD_dev_display_string(h, "x", cb, t); });
        EXPECT_EQ(c.code, code) << QD_result_to_str(code);
    }
}

} // namespace
