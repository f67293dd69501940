// The scripted terminal through the real queue and its own device type: its
// default chip card, the cards a step names, a cancel during a delayed step,
// every result word a script may give, the record of calls with their
// arguments (read back with the JSON reader), a dropped line and a swapped
// terminal, and what a terminal keeps from one handle to the next.
#include "fake/fake.h"
#include "support/kestrix_fixture.h"

#include <corlane/json.h>
#include <telvar/tlv.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

using kt::Calls;

namespace {

// The tests put a JSON script into a fresh temporary folder, open a handle on the terminal of the
// same name and compare what its calls answer. An answer travels from the queue's callback into an
// Answers object on the caller's stack, where run() or open_call() blocks until it arrives. The
// terminal also appends a line per call to a log beside the script, which records() parses. A
// script has to be on disk and rewound before the calls that should play it, and drop() followed
// by open() gives a new handle within the same transaction. The variable here holds the destroy
// slot that create() replaces.
void (*real_destroy)(QD_t *) = nullptr;

// Answers with their dictionaries as maps (track data hold ';', so the
// fixture's "k=v;" text cannot be read back).
struct Answer {
    // QD_RESULT_NONE stays in place when no callback came, so a comparison with a real result
    // fails.
    QD_result_t code = QD_RESULT_NONE;
    std::string error;
    std::map<std::string, std::string> keys;
};
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Answer> v;

    // A null dictionary gives an answer without data. The callback may run on another thread than
    // the waiting test, so the answer is built first and the lock is held just to store it.
    static void cb(QD_result_t code, Q_hash_dict_t *d, void *thunk) {
        auto *a = static_cast<Answers *>(thunk);
        Answer one;
        one.code = code;
        for (size_t i = 0; d != nullptr && i < Q_hash_dict_count(d); ++i) {
            one.keys[Q_hash_dict_key_at(d, i)] = Q_hash_dict_value_at(d, i);
        }
        // Reading with [] inserts an empty "error" entry when there was none, so
        // keys.count("error") is 1 in either case and tests should look at the error member
        // instead.
        one.error = one.keys["error"];
        std::lock_guard<std::mutex> lk(a->m);
        a->v.push_back(one);
        // Notified while the lock is held: the waiter owns this object on its stack and may
        // destroy it as soon as it can take the mutex.
        a->cv.notify_all();
    }
    // Waits for the first answer (a guard against hanging, not a timing).
    Answer first() {
        std::unique_lock<std::mutex> lk(m);
        // The predicate is tested before sleeping, so an answer that came before the wait began is
        // not missed.
        if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return !v.empty(); })) {
            return Answer{QD_RESULT_NONE, "no callback", {}};
        }
        return v[0];
    }
};

// Luhn check, counted from the last digit, with each second digit doubled and 9 taken off a result
// above 9. For "59" the 9 counts as is and the 5 becomes 10 - 9 = 1, so the sum is 10 and the
// number passes.
bool luhn_ok(const std::string &pan) {
    int sum = 0;
    for (size_t i = 0; i < pan.size(); ++i) {
        int d = pan[pan.size() - 1 - i] - '0';
        if (i % 2 == 1) {
            d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        }
        sum += d;
    }
    // An empty string has the sum 0, which would pass the modulo test, so it is refused
    // separately.
    return !pan.empty() && sum % 10 == 0;
}

class FakeTerminal : public kt::LoopTest {
  protected:
    // Null means there is no handle. open() creates one just in that case and otherwise opens the
    // existing one again.
    QD_t *h = nullptr;
    std::string dir;
    // Serves as the address given to QD_create and as the stem of the script and log file names,
    // so these have to agree.
    const std::string name = "lane1";

    void SetUp() override {
        kt::LoopTest::SetUp();
        char tmpl[] = "/tmp/fake_terminal_XXXXXX";
        // mkdtemp writes the real name into its argument, which is why the template is a local
        // array and not a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Terminals keep state beyond their handles, so it is cleared here to start without what
        // an earlier test left.
        QD_fake_reset();
        QD_fake_enable(dir.c_str());
    }
    void TearDown() override {
        // The handle goes first, while the loop still runs and the folder still exists, because
        // destroying an open handle adds a QD_close line to the log.
        drop();
        QD_fake_enable(nullptr);
        QD_fake_reset();
        kt::LoopTest::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }

    // Replaces the file without starting a new transaction, so a running one goes on with the
    // steps it has. The temporary stream is closed at the end of the statement, which puts the
    // text on disk before the return.
    void write_script(const std::string &text) { std::ofstream(dir + "/" + name + ".json") << text; }
    // A new transaction on the terminal, with this script.
    void script(const std::string &text) {
        write_script(text);
        // Comes after the write, so that the transaction begun here finds the new text.
        QD_fake_rewind(name.c_str());
    }
    // A handle of the terminal as the service makes one (its destroy also
    // tells the fixture the handle was freed).
    QD_t *create() {
        QD_t *n = QD_create(QD_CONN_HID, QD_DEV_TYPE_FAKE, name.c_str(), nullptr, 0);
        if (n != nullptr) {
            // The slot takes a plain function, and a lambda with captures cannot become one, so
            // the original pointer is kept in a namespace variable.
            real_destroy = n->slots.destroy;
            n->slots.destroy = [](QD_t *x) {
                real_destroy(x);
                kt::fake_destroy(x);
            };
        }
        return n;
    }
    // Tells two failures apart: a refused QD_open returns its code and err text at once, while an
    // accepted one may still answer with an error such as DEVICE_SWAPPED through the callback.
    Answer open_call() {
        Answers o;
        char err[128] = "";
        QD_result_t r = QD_open(h, Answers::cb, &o, err, sizeof err);
        EXPECT_EQ(r, QD_RESULT_SUCCESS) << err;
        return r == QD_RESULT_SUCCESS ? o.first() : Answer{r, err, {}};
    }
    void open() {
        if (h == nullptr) {
            h = create();
        }
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(open_call().code, QD_RESULT_SUCCESS);
    }
    void drop() {
        // Setting h back to null lets TearDown call this again after a test has already dropped
        // its handle.
        if (h != nullptr) {
            destroy(h);
            h = nullptr;
        }
    }
    // The thunk points at a local object, so this must not return before the queued call has
    // answered. A call the queue refuses gets no wait and hands back the refusal code.
    Answer run(const std::function<QD_result_t(QD_done_cb, void *)> &call) {
        Answers c;
        QD_result_t r = call(Answers::cb, &c);
        EXPECT_EQ(r, QD_RESULT_SUCCESS);
        return r == QD_RESULT_SUCCESS ? c.first() : Answer{r, "not queued", {}};
    }
    Answer print(const char *text = "abc") {
        return run([&](QD_done_cb cb, void *t) { return QD_dev_print(h, text, strlen(text), cb, t); });
    }
    // The values 7, 1234 and 30000 come back in the log as interfaces, amount and timeout_ms, and
    // the payment test compares them as text, so change both together.
    Answer start() {
        return run([&](QD_done_cb cb, void *t) {
            return QD_dev_payment_start(h, 1, 1234, false, 7, 30000, nullptr, nullptr, cb, t);
        });
    }
    // The recorded calls, each parsed by the JSON reader.
    struct Records {
        std::vector<Q_json_t *> v;
        // Frees the parsed trees even when a failed ASSERT leaves the test early.
        ~Records() {
            for (Q_json_t *j : v) {
                Q_json_destroy(j);
            }
        }
        // at() throws on an index past the end, so a missing log line fails the test instead of
        // reading beyond the vector.
        const char *op(size_t i) { return Q_json_get_text(v.at(i), "op"); }
        const char *result(size_t i) { return Q_json_get_text(v.at(i), "result"); }
        const char *arg(size_t i, const char *k) { return Q_json_get_text(Q_json_get(v.at(i), "args"), k); }
        const char *data(size_t i, const char *k) { return Q_json_get_text(Q_json_get(v.at(i), "data"), k); }
    };
    // Fills the caller's object instead of returning one, since a copied Records would free the
    // same trees twice.
    void records(Records &out) {
        std::ifstream in(dir + "/" + name + ".calls.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            char err[128] = "";
            Q_json_t *j = Q_json_read(line.c_str(), line.size(), 0, err, sizeof err, nullptr, nullptr);
            EXPECT_NE(j, nullptr) << err << ": " << line;
            if (j != nullptr) {
                out.v.push_back(j);
            }
        }
    }
};

TEST_F(FakeTerminal, TypeExistsOnlyWhileEnabled) {
    // The upper-case spelling shows that the lookup ignores case, as the type's own name is
    // "fake".
    EXPECT_EQ(QD_dev_type_from_string("FAKE"), QD_DEV_TYPE_FAKE);
    EXPECT_STREQ(QD_dev_type_to_str(QD_DEV_TYPE_FAKE), "fake");
    EXPECT_EQ(QD_supported_conns(QD_DEV_TYPE_FAKE), static_cast<uint32_t>(QD_CONN_HID));
    // A name is a file in the folder and nothing else.
    for (const char *bad : {"", "../x", "a/b", ".."}) {
        EXPECT_EQ(QD_create(QD_CONN_HID, QD_DEV_TYPE_FAKE, bad, nullptr, 0), nullptr) << bad;
    }
    QD_fake_enable(nullptr);
    EXPECT_EQ(QD_dev_type_from_string("fake"), QD_DEV_TYPE_UNKNOWN);
    EXPECT_EQ(QD_create(QD_CONN_HID, QD_DEV_TYPE_FAKE, name.c_str(), nullptr, 0), nullptr);
    // The public types are untouched by it.
    EXPECT_EQ(QD_dev_type_from_string("ingenico_rba"), QD_DEV_TYPE_INGENICO_RBA);
}

TEST_F(FakeTerminal, PaymentStartGivesTheChipCardAndRecordsTheArguments) {
    script("{}");
    open();
    Answer c = start();
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);
    // rfind with position 0 can match just at the start, so this asks whether the chip data begin
    // with these tags.
    EXPECT_EQ(c.keys["icc"].rfind("4F07A00000000310109F3403", 0), 0u) << c.keys["icc"];
    EXPECT_EQ(c.keys["needcontinue"], "yes");
    c = run([&](QD_done_cb cb, void *t) {
        return QD_dev_payment_continue(h, 1234, false, nullptr, nullptr, cb, t);
    });
    EXPECT_EQ(c.keys["goonline"], "yes");
    c = run([&](QD_done_cb cb, void *t) { return QD_dev_display_string(h, "Hello \"there\"", cb, t); });
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);

    Records r;
    records(r);
    // One line each for the open, the start, the continue and the display call, in that order.
    ASSERT_EQ(r.v.size(), 4u);
    EXPECT_STREQ(r.op(0), "QD_open");
    EXPECT_STREQ(r.op(1), "QD_dev_payment_start");
    EXPECT_STREQ(r.arg(1, "amount"), "1234");
    EXPECT_STREQ(r.arg(1, "timeout_ms"), "30000");
    EXPECT_STREQ(r.arg(1, "interfaces"), "7");
    EXPECT_STREQ(r.result(1), "SUCCESS");
    EXPECT_STREQ(r.data(1, "needcontinue"), "yes");
    EXPECT_STREQ(r.op(2), "QD_dev_payment_continue");
    EXPECT_STREQ(r.arg(2, "amount"), "1234");
    // The quotes must be escaped when the log is written and restored by the reader, or this line
    // would not parse or not match.
    EXPECT_STREQ(r.arg(3, "text"), "Hello \"there\"");
}

TEST_F(FakeTerminal, ScriptedStepsPlayInOrderThenSuccess) {
    script(R"({"QD_dev_print": [{"result": "NOPAPER", "error": "out of paper"},
                                {"result": "SUCCESS", "data": {"printed": "yes"}}]})");
    open();
    Answer c = print();
    EXPECT_EQ(c.code, QD_RESULT_NOPAPER);
    EXPECT_EQ(c.error, "out of paper");
    c = print();
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(c.keys["printed"], "yes");
    // Both steps are used up, so this call gets the plain success, without the data of the step
    // before.
    c = print();
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(c.keys.count("printed"), 0u);
}

TEST_F(FakeTerminal, InfoLoaAndCapabilitiesComeFromTheScript) {
    struct Case {
        const char *caps_json;
        uint32_t caps;
    } cases[] = {{"33", 33}, {"\"33\"", 33}, {"\"0x21\"", 0x21}};
    // Capabilities may be a number, decimal text or hexadecimal text. 0x21 is 2 * 16 + 1 = 33, so
    // the three spellings must give the same bits.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.caps_json);
        // The version is an unquoted number here and has to come back as the text "2.5".
        script(std::string(R"({"model": "FK-1", "version": 2.5, "info": {"os": "x1"}, "loa": "LOA 1.0",
                               "needs_reboot": true, "capabilities": )") +
               k.caps_json + "}");
        open();
        auto keys = run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); }).keys;
        EXPECT_EQ(keys["model"], "FK-1");
        EXPECT_EQ(keys["version"], "2.5");
        EXPECT_EQ(keys["os"], "x1");
        // The serial number defaults to the script's name.
        EXPECT_EQ(keys["serialnum"], name);
        EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_loas(h, cb, t); }).keys["loa"], "LOA 1.0");
        EXPECT_EQ(
            run([&](QD_done_cb cb, void *t) { return QD_dev_needs_reboot(h, cb, t); }).keys["needs_reboot"],
            "yes");
        uint32_t caps = 0;
        // The slot is called directly and not through the queue, so it has to run on the loop that
        // owns the handle.
        on_loop(h, [&] { caps = h->slots.caps(h); });
        EXPECT_EQ(caps, k.caps);
        // Without this the next round's open() would call QD_open on a handle that is already
        // open.
        drop();
    }
    script(R"({"serial": "SN-9"})");
    open();
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); }).keys["serialnum"], "SN-9");
    drop();
    // Members of "info" are what the terminal answers, over the top-level
    // ones and the name.
    script(R"({"serial": "SN-9", "model": "FK-1", "info": {"serialnum": "SN-INFO", "model": "FK-INFO"}})");
    open();
    auto keys = run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); }).keys;
    EXPECT_EQ(keys["serialnum"], "SN-INFO");
    EXPECT_EQ(keys["model"], "FK-INFO");
}

TEST_F(FakeTerminal, CardsByShortName) {
    struct Case {
        const char *card;
        QD_result_t code;
        const char *needs; // a key the flow reads next
    } cases[] = {
        {"swipe", QD_RESULT_SUCCESS, "trackdata"},
        {"chip", QD_RESULT_SUCCESS, "needcontinue"},
        {"tap", QD_RESULT_SUCCESS, "rfid"},
        {"debit", QD_RESULT_SUCCESS, "pin"},
        {"ebt", QD_RESULT_SUCCESS, "ksn"},
        {"gift", QD_RESULT_SUCCESS, "trackdata"},
        {"interac", QD_RESULT_SUCCESS, "accounttype"},
        {"chip_swiped", QD_RESULT_CHIPCARDSWIPED, "trackdata"},
    };
    std::string steps;
    for (const Case &k : cases) {
        // Builds elements such as {"data": {"card": "swipe"}}, with a comma before all but the
        // first. No result word is given, so CHIPCARDSWIPED for "chip_swiped" has to come from the
        // card itself.
        steps += std::string(steps.empty() ? "" : ",") + R"({"data": {"card": ")" + k.card + "\"}}";
    }
    script(R"({"QD_dev_payment_start": [)" + steps +
           R"(, {"data": {"card": "tap", "language": "fr"}}, {"data": {"card": "nosuch"}}]})");
    open();
    // Each start() uses up one step, so the cases must be visited in the order in which the script
    // was built.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.card);
        Answer c = start();
        EXPECT_EQ(c.code, k.code);
        auto keys = c.keys;
        EXPECT_TRUE(keys.count(k.needs));
        if (keys.count("icc")) {
            // Chip data parse as TLV and carry the cardholder verification
            // results and an account number.
            char err[128] = "";
            Q_hash_dict_t *tags = Q_tlv_parse_tlv(keys["icc"].c_str(), err, sizeof err, 0);
            ASSERT_NE(tags, nullptr) << err;
            EXPECT_NE(Q_tlv_tag_get_data_raw(tags, "9F34"), nullptr);
            const char *pan = Q_tlv_tag_get_data_raw(tags, "5A");
            ASSERT_NE(pan, nullptr);
            EXPECT_TRUE(luhn_ok(pan)) << pan;
            Q_hash_dict_destroy(tags);
        } else {
            // Track 2: ";" PAN "=" YYMM service code ... "?".
            const std::string &t = keys["trackdata"];
            // The search for '=' begins at the ';', so nothing before track 2 can supply it.
            size_t semi = t.find(';'), eq = t.find('=', semi);
            ASSERT_NE(semi, std::string::npos) << t;
            ASSERT_NE(eq, std::string::npos) << t;
            // The number lies strictly between the two marks: for ";59=" semi is 0 and eq is 3, so
            // two characters are taken from index 1.
            EXPECT_TRUE(luhn_ok(t.substr(semi + 1, eq - semi - 1))) << t;
            EXPECT_EQ(t.back(), '?');
            // A chip card's stripe says so in its service code.
            EXPECT_EQ(t[eq + 5] == '2', k.code == QD_RESULT_CHIPCARDSWIPED) << t;
        }
    }
    // Keys beside the card's name are added to it; an unknown name is a
    // fault of the script.
    auto keys = start().keys;
    EXPECT_EQ(keys["rfid"], "yes");
    EXPECT_EQ(keys["language"], "fr");
    Answer c = start();
    EXPECT_EQ(c.code, QD_RESULT_GENERICFAIL);
    EXPECT_NE(c.error.find("nosuch"), std::string::npos) << c.error;
}

TEST_F(FakeTerminal, CancelEndsADelayedStepOnce) {
    // The delay is an hour, so an answer within the test can come just from the cancel.
    script(R"({"QD_dev_print": [{"result": "SUCCESS", "delay_ms": 3600000}]})");
    open();
    Calls p;
    ASSERT_EQ(QD_dev_print(h, "slow", 4, Calls::cb, &p), QD_RESULT_SUCCESS);
    // Until the step's delay runs on the loop.
    bool waiting = false;
    // The flag is read on the loop. Cancelling earlier could meet the call while it is still
    // queued, which would not test the delay.
    while (!waiting) {
        on_loop(h, [&] { waiting = h->delay_running; });
    }
    Calls c;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(p.wait(1));
    EXPECT_EQ(p.at(0).code, QD_RESULT_CANCEL);
    // A later call runs normally and the cancelled one never answers again.
    EXPECT_EQ(print("next").code, QD_RESULT_SUCCESS);
    EXPECT_EQ(p.count(), 1u);
    Records r;
    records(r);
    // The open and the two prints. The cancel adds no line of its own but shows as the result of
    // the call it ended.
    ASSERT_EQ(r.v.size(), 3u);
    EXPECT_STREQ(r.result(1), "CANCEL");
    EXPECT_STREQ(r.arg(1, "text"), "slow");
    EXPECT_STREQ(r.arg(2, "text"), "next");
}

TEST_F(FakeTerminal, WaitFileHoldsTheCallUntilTheFileExistsOrACancel) {
    const std::string gate = dir + "/gate";
    // The raw strings are closed around the path to insert it. The second step waits for a name
    // ending in "-never", which the test does not create.
    script(R"({"QD_dev_print": [{"result": "SUCCESS", "wait_file": ")" + gate + R"("},
                                {"result": "SUCCESS", "wait_file": ")" +
           gate + R"(-never"}]})");
    open();
    Calls p;
    ASSERT_EQ(QD_dev_print(h, "held", 4, Calls::cb, &p), QD_RESULT_SUCCESS);
    // Polled several times without the file: still held.
    bool waiting = false;
    while (!waiting) {
        on_loop(h, [&] { waiting = h->delay_running; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(p.count(), 0u);
    // Existence is what counts: the file is created empty.
    std::ofstream(gate).close();
    ASSERT_TRUE(p.wait(1));
    EXPECT_EQ(p.at(0).code, QD_RESULT_SUCCESS);
    // The second step's file never comes: a cancel ends the wait once.
    Calls q;
    ASSERT_EQ(QD_dev_print(h, "never", 5, Calls::cb, &q), QD_RESULT_SUCCESS);
    // The flag is still true from the first wait, and without this reset the loop below would be
    // skipped.
    waiting = false;
    while (!waiting) {
        on_loop(h, [&] { waiting = h->delay_running; });
    }
    Calls c;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(q.wait(1));
    EXPECT_EQ(q.at(0).code, QD_RESULT_CANCEL);
    EXPECT_EQ(print("next").code, QD_RESULT_SUCCESS);
    EXPECT_EQ(q.count(), 1u);
}

TEST_F(FakeTerminal, CardWaitTimesOutThroughTheFramework) {
    // From here time moves just when the test advances it, so the one-minute delay costs no real
    // time.
    Q_clock_set_manual(1700000000000);
    script(R"({"QD_dev_payment_start": [{"data": {"card": "swipe"}, "delay_ms": 60000}]})");
    open();
    Answers p;
    ASSERT_EQ(QD_dev_payment_start(h, 1, 500, false, 1, 1000, nullptr, nullptr, Answers::cb, &p),
              QD_RESULT_SUCCESS);
    bool waiting = false;
    // The clock must stand still until the step is waiting, or a timeout counted from a later
    // start would not run out.
    while (!waiting) {
        on_loop(h, [&] { waiting = h->delay_running; });
    }
    // Reaches the call's limit of 1000 ms and stays far below the 60000 ms of the step, so the
    // timeout has to win.
    Q_clock_advance_ms(1000);
    Answer a = p.first();
    EXPECT_EQ(a.code, QD_RESULT_TIMEOUT);
    EXPECT_EQ(a.error, "timeout");
    EXPECT_EQ(a.keys.count("trackdata"), 0u);
    Records r;
    records(r);
    ASSERT_EQ(r.v.size(), 2u);
    EXPECT_STREQ(r.result(1), "TIMEOUT");
    EXPECT_STREQ(r.arg(1, "amount"), "500");
}

TEST_F(FakeTerminal, RebootReconnectsAndClearsTheMark) {
    script(R"({"needs_reboot": true})");
    open();
    auto needs = [&] {
        return run([&](QD_done_cb cb, void *t) { return QD_dev_needs_reboot(h, cb, t); })
            .keys["needs_reboot"];
    };
    EXPECT_EQ(needs(), "yes");
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_reboot(h, cb, t); }).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(needs(), "no");
    // No open() in between: the handle must be usable again once the reboot has answered.
    EXPECT_EQ(print().code, QD_RESULT_SUCCESS);
    // The terminal was rebooted, whichever handle asks next.
    drop();
    open();
    // The script still says true, so the "no" comes from state kept for the terminal and not for
    // the handle.
    EXPECT_EQ(needs(), "no");
}

TEST_F(FakeTerminal, EveryResultWordIsPlayed) {
    std::vector<int> codes;
    std::string steps;
    // Relies on the codes having no gaps between these two; the check of w stops the test at a
    // code without a word. A code added after PAPERJAM is not covered until the bound moves.
    for (int code = QD_RESULT_SUCCESS; code <= QD_RESULT_PAPERJAM; ++code) {
        const char *w = QD_result_to_str(code);
        ASSERT_NE(w, nullptr);
        steps += std::string(steps.empty() ? "" : ",") + "{\"result\": \"" + w + "\"}";
        codes.push_back(code);
    }
    script("{\"QD_dev_display_string\": [" + steps + ", {\"result\": \"NO_SUCH_WORD\"}]}");
    open();
    auto show = [&](QD_done_cb cb, void *t) { return QD_dev_display_string(h, "x", cb, t); };
    for (int code : codes) {
        EXPECT_EQ(run(show).code, code) << QD_result_to_str(code);
    }
    EXPECT_EQ(run(show).code, QD_RESULT_GENERICFAIL);
}

TEST_F(FakeTerminal, ANewTransactionPlaysTheScriptAgain) {
    script(R"({"QD_dev_print": [{"result": "NOPAPER"}]})");
    open();
    EXPECT_EQ(print().code, QD_RESULT_NOPAPER);
    EXPECT_EQ(print().code, QD_RESULT_SUCCESS);
    // Changed on disk: the running transaction does not see it...
    write_script(R"({"QD_dev_print": [{"result": "PAPERJAM"}]})");
    EXPECT_EQ(print().code, QD_RESULT_SUCCESS);
    // ...the next one on the same open handle does, from its first step.
    QD_fake_rewind(name.c_str());
    EXPECT_EQ(print().code, QD_RESULT_PAPERJAM);
    EXPECT_EQ(print().code, QD_RESULT_SUCCESS);
    // Another terminal's transaction leaves this one alone.
    QD_fake_rewind("lane2");
    // Had the rewind reached this terminal, its first step would play again and answer PAPERJAM.
    EXPECT_EQ(print().code, QD_RESULT_SUCCESS);
}

TEST_F(FakeTerminal, DisconnectStepDropsTheLineAndTheTerminalReopens) {
    script(R"({"QD_dev_print": [{"disconnect": true}]})");
    open();
    Answer c = print("gone");
    EXPECT_EQ(c.code, QD_RESULT_DEVICE_DISCONNECTED);
    Calls none;
    // The call is refused at once by its return value, so nothing waits for a callback.
    EXPECT_EQ(QD_dev_print(h, "x", 1, Calls::cb, &none), QD_RESULT_NOTOPEN);
    // Reopened within the transaction, it goes on after the step that
    // dropped the line, on this handle or on a new one.
    open();
    // The disconnect step is spent. If reopening restarted the script, this print would lose the
    // line again.
    EXPECT_EQ(print("back").code, QD_RESULT_SUCCESS);
    drop();
    open();
    EXPECT_EQ(print("back").code, QD_RESULT_SUCCESS);
    Records r;
    records(r);
    std::vector<std::string> ops;
    for (size_t i = 0; i < r.v.size(); ++i) {
        ops.push_back(r.op(i));
    }
    // The QD_close comes from drop(). Neither the lost line nor the print refused with NOTOPEN
    // leaves an entry.
    EXPECT_EQ(ops, (std::vector<std::string>{"QD_open", "QD_dev_print", "QD_open", "QD_dev_print", "QD_close",
                                             "QD_open", "QD_dev_print"}));
    ASSERT_EQ(r.v.size(), 7u);
    EXPECT_STREQ(r.result(1), "DEVICE_DISCONNECTED");
    EXPECT_STREQ(r.arg(3, "text"), "back");
    EXPECT_STREQ(r.result(6), "SUCCESS");
}

TEST_F(FakeTerminal, SwappedTerminalAnswersAnotherSerial) {
    script(R"({"info": {"serialnum": "SN-1"},
               "QD_open": [{"result": "DEVICE_SWAPPED", "data": {"serialnum": "SN-2"}}]})");
    h = create();
    ASSERT_NE(h, nullptr);
    // open() cannot be used here because it insists on SUCCESS.
    Answer c = open_call();
    EXPECT_EQ(c.code, QD_RESULT_DEVICE_SWAPPED);
    auto keys = c.keys;
    EXPECT_EQ(keys["serialnum"], "SN-2");
    EXPECT_EQ(keys["serialnum_previous"], "SN-1");
    // The handle may be opened again: the terminal on the line is SN-2.
    open();
    // The script's info still names SN-1, so the serial number from the swap must take precedence
    // over it.
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); }).keys["serialnum"], "SN-2");
}

TEST_F(FakeTerminal, LoadKeysAndClockOutliveTheHandle) {
    Q_clock_set_manual(1700000000000);
    script("{}");
    open();
    QD_load_t *ld = QD_load_create();
    ASSERT_TRUE(QD_load_set_configfield(ld, 31, "LD-77"));
    Answer c = run([&](QD_done_cb cb, void *t) { return QD_dev_set_ld(h, ld, false, cb, t); });
    // Released just after run() has returned, so the load stays valid until the call has answered.
    QD_load_destroy(ld);
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    auto loadid = [&] {
        return run([&](QD_done_cb cb, void *t) { return QD_dev_get_loadidentifier(h, cb, t); })
            .keys["loadid"];
    };
    EXPECT_EQ(loadid(), "LD-77");
    auto info = [&] { return run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); }).keys; };
    EXPECT_EQ(info().count("datetime"), 0u);
    EXPECT_EQ(info().count("keys"), 0u);
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) {
                  return QD_dev_load_ms_keys(h, "0123456789ABCDEF", "FEDCBA9876543210", nullptr, cb, t);
              }).code,
              QD_RESULT_SUCCESS);
    auto mac = [&](const char *data) {
        return run([&](QD_done_cb cb, void *t) { return QD_dev_macgen(h, "k", data, false, cb, t); })
            .keys["mac"];
    };
    std::string mac1 = mac("amount=100");
    EXPECT_EQ(mac1.size(), 16u);
    EXPECT_NE(mac("amount=101"), mac1);
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_set_datetime(h, cb, t); }).code,
              QD_RESULT_SUCCESS);
    drop();

    // A new handle of the same terminal, later.
    Q_clock_advance_ms(5000);
    open();
    EXPECT_EQ(loadid(), "LD-77");
    // The same text gives the same code on the new handle just if the terminal kept its keys; the
    // check with 101 above shows that the text matters.
    EXPECT_EQ(mac("amount=100"), mac1);
    auto keys = info();
    EXPECT_EQ(keys["keys"], "ms");
    // The clock was set at 1700000000 seconds and 5000 ms have passed since, so the terminal's
    // clock has to run on and not repeat the value it was given.
    EXPECT_EQ(keys["datetime"], "1700000005");
    // No key material reaches the record.
    std::ifstream in(dir + "/" + name + ".calls.jsonl");
    // Searched as raw text, so a key would be found under whatever member it was written.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("FEDCBA9876543210"), std::string::npos);
    EXPECT_EQ(all.find("0123456789ABCDEF"), std::string::npos);

    // Another terminal starts with nothing of it, and a failed key load
    // leaves the keys as they were.
    drop();
    // Forgets what the terminals kept but leaves the type enabled, as the next open() works
    // without naming the folder again.
    QD_fake_reset();
    // The key load's step is listed as QD_dev_ms_key_load, although the function called below is
    // QD_dev_load_ms_keys.
    script(R"({"loadid": "FROM-SCRIPT", "QD_dev_ms_key_load": [{"result": "DEVICE_ERROR"}]})");
    open();
    EXPECT_EQ(loadid(), "FROM-SCRIPT");
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) {
                  return QD_dev_load_ms_keys(h, "1111111111111111", "2222222222222222", nullptr, cb, t);
              }).code,
              QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(info().count("keys"), 0u);
}

} // namespace
