/* The headless operator dialog: scripted answers through the real callbacks,
 * the calls file read back with a JSON parser. */
#include "gui/gui_bridge.h"

#include <corlane/clock.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<struct o_txn *> done;
    std::vector<std::pair<o_gui_cancel_reason_t, void *>> cancels;
    std::vector<std::thread::id> threads;

    template <class Pred> bool wait(Pred pred) {
        std::unique_lock lock(mu);
        /* A bound against a hang only: answers come as soon as they are due. */
        return cv.wait_for(lock, std::chrono::seconds(20), pred);
    }
};

Seen *seen = nullptr;

void on_done(struct o_txn *txn) {
    std::lock_guard lock(seen->mu);
    seen->done.push_back(txn);
    seen->threads.push_back(std::this_thread::get_id());
    seen->cv.notify_all();
}

void on_cancel(o_gui_cancel_reason_t reason, void *arg) {
    std::lock_guard lock(seen->mu);
    seen->cancels.emplace_back(reason, arg);
    seen->threads.push_back(std::this_thread::get_id());
    seen->cv.notify_all();
}

struct o_txn *txn_at(int *p) {
    return reinterpret_cast<struct o_txn *>(p);
}

std::string entry_value(const char *key) {
    Q_hash_dict_t *d = o_gui_entry_data();
    std::string v = Q_hash_dict_get_def(d, key, "");
    Q_hash_dict_destroy(d);
    return v;
}

class GuiFake : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gui_fake_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        script_ = dir_ + "/dialog.json";
        seen = &seen_;
        Q_clock_set_manual(1700000000000);
    }
    void TearDown() override {
        o_gui_destroy();
        unsetenv("ORDANEL_FAKE_GUI");
        Q_clock_set_real();
        seen = nullptr;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool start(const std::string &script) {
        std::ofstream(script_) << script;
        setenv("ORDANEL_FAKE_GUI", script_.c_str(), 1);
        static int argc = 1;
        static char arg0[] = "gui_fake_test";
        static char *argv[] = {arg0, nullptr};
        return o_gui_init(&argc, argv, O_GUI_MODE_NORMAL);
    }
    std::string calls_text() const {
        std::ifstream in(script_ + ".calls.jsonl");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<json> calls() const {
        std::vector<json> out;
        std::istringstream in(calls_text());
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line)); /* throws on a bad line */
        return out;
    }

    std::string dir_, script_;
    Seen seen_;
};

TEST_F(GuiFake, AnswersSwipeKeyedEntryAndCancelThroughTheCallbacks) {
    ASSERT_TRUE(start(R"({
        "features": 3,
        "o_gui_show_swipe": [{"result": "entry", "data": {"track2": "4111111111111111=3012101"}}],
        "o_gui_show_keyed": [
            {"result": "entry", "delay_ms": 500,
             "data": {"account": "4111111111111111", "expdate": "1230", "cvv": "123", "zip": "12345"}},
            {"result": "cancel", "delay_ms": 100}],
        "o_gui_show_phone": [{"result": "timeout"}]
    })"));
    EXPECT_STREQ(o_gui_fake_script(), script_.c_str());
    EXPECT_EQ(o_gui_features(), 3u);
    EXPECT_FALSE(o_gui_is_interactive());
    EXPECT_EQ(o_gui_entry_type(), 0);

    int t1 = 0, t2 = 0, t3 = 0, cancel_arg = 0;
    o_gui_set_cancel_cb(on_cancel, &cancel_arg);

    // A swipe without delay: answered at once, on the stand-in's own thread.
    o_gui_show_swipe(on_done, txn_at(&t1));
    ASSERT_TRUE(seen_.wait([&] { return seen_.done.size() == 1; }));
    EXPECT_EQ(seen_.done[0], txn_at(&t1));
    EXPECT_NE(seen_.threads[0], std::this_thread::get_id());
    EXPECT_EQ(o_gui_entry_type(), O_GUI_ENTRY_SWIPE);
    EXPECT_EQ(entry_value("track2"), "4111111111111111=3012101");

    // Keyed entry: not before its delay on the manual clock, then with the data.
    o_gui_show_keyed(O_GUI_KEYED_EXPIRY | O_GUI_KEYED_CVV | O_GUI_KEYED_ZIP, on_done, txn_at(&t2),
                     "4111111111111111", "1230", nullptr);
    EXPECT_EQ(o_gui_entry_type(), 0); /* the new page cleared the swipe */
    Q_clock_advance_ms(499);
    EXPECT_EQ(o_gui_entry_type(), 0);
    Q_clock_advance_ms(1);
    ASSERT_TRUE(seen_.wait([&] { return seen_.done.size() == 2; }));
    EXPECT_EQ(seen_.done[1], txn_at(&t2));
    EXPECT_EQ(o_gui_entry_type(), O_GUI_ENTRY_KEYED);
    EXPECT_EQ(entry_value("account"), "4111111111111111");
    EXPECT_EQ(entry_value("CVV"), "123"); /* keys compare without regard to case */
    EXPECT_EQ(entry_value("zip"), "12345");

    // The operator cancels the next keyed page; the phone page times out.
    o_gui_show_keyed(0, on_done, txn_at(&t3), nullptr, nullptr, nullptr);
    Q_clock_advance_ms(100);
    ASSERT_TRUE(seen_.wait([&] { return seen_.cancels.size() == 1; }));
    o_gui_show_phone(on_done, txn_at(&t3));
    ASSERT_TRUE(seen_.wait([&] { return seen_.cancels.size() == 2; }));
    EXPECT_EQ(seen_.cancels[0], std::make_pair(O_GUI_CANCEL_OPERATOR, static_cast<void *>(&cancel_arg)));
    EXPECT_EQ(seen_.cancels[1], std::make_pair(O_GUI_CANCEL_TIMEOUT, static_cast<void *>(&cancel_arg)));
    EXPECT_EQ(seen_.done.size(), 2u); /* a cancel is not an entry */
    EXPECT_EQ(o_gui_entry_type(), 0);

    // An empty queue: nobody is at the dialog, the page times out.
    o_gui_show_swipe(on_done, txn_at(&t3));
    ASSERT_TRUE(seen_.wait([&] { return seen_.cancels.size() == 3; }));
    EXPECT_EQ(seen_.cancels[2].first, O_GUI_CANCEL_TIMEOUT);

    // The calls file: every line JSON, the calls in order, card data masked.
    std::vector<json> lines = calls();
    std::vector<std::string> ops;
    for (const json &l : lines) {
        ops.push_back(l.at("op"));
        ASSERT_TRUE(l.at("args").is_object());
    }
    for (const char *op : {"o_gui_init", "o_gui_features", "o_gui_set_cancel_cb", "o_gui_show_swipe",
                           "o_gui_show_keyed", "o_gui_show_phone", "o_gui_entry_type", "o_gui_entry_data"})
        EXPECT_NE(std::find(ops.begin(), ops.end(), op), ops.end()) << op;
    json first_keyed, keyed_answer;
    for (const json &l : lines) {
        if (l["op"] == "o_gui_show_keyed" && first_keyed.is_null())
            first_keyed = l;
        if (l["op"] == "answer" && l["args"]["page"] == "o_gui_show_keyed" && keyed_answer.is_null())
            keyed_answer = l;
    }
    EXPECT_EQ(first_keyed["args"]["fields"], 7);
    EXPECT_EQ(first_keyed["args"]["account"], "************1111");
    EXPECT_EQ(first_keyed["args"]["expdate"], "1230");
    EXPECT_EQ(keyed_answer["result"], "entry");
    EXPECT_EQ(keyed_answer["data"]["account"], "************1111");
    EXPECT_EQ(keyed_answer["data"]["cvv"], "***");
    EXPECT_EQ(keyed_answer["data"]["zip"], "12345");
    std::string text = calls_text();
    EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << "a card number in the calls file";
}

/* A page that was left (the transaction moved on or was destroyed) never
 * calls back with the old transaction. */
TEST_F(GuiFake, LeavingThePageDropsItsAnswer) {
    ASSERT_TRUE(start(R"({"o_gui_show_swipe": [{"result": "entry", "delay_ms": 1000, "data": {"track2": "x"}},
                                               {"result": "entry", "data": {"track2": "y"}},
                                               {"result": "entry", "delay_ms": 1000, "data": {"track2": "x"}},
                                               {"result": "entry", "data": {"track2": "y"}},
                                               {"result": "entry", "delay_ms": 1000, "data": {"track2": "x"}},
                                               {"result": "entry", "data": {"track2": "y"}}]})"));
    EXPECT_EQ(o_gui_features(), static_cast<unsigned>(O_GUI_FEATURES));
    struct Leave {
        const char *name;
        void (*leave)();
    };
    const Leave leaves[] = {{"status page", [] { o_gui_show_status(); }},
                            {"reset", [] { o_gui_reset(); }},
                            {"another page", [] { o_gui_show_phone(on_done, nullptr); }}};
    for (const Leave &l : leaves) {
        int gone = 0, live = 0;
        auto drops = [&] {
            std::vector<json> lines = calls();
            return std::count_if(lines.begin(), lines.end(), [](const json &j) {
                return j["op"] == "drop" && j["args"]["page"] == "o_gui_show_swipe";
            });
        };
        auto before = drops();
        o_gui_show_swipe(on_done, txn_at(&gone));
        l.leave();
        EXPECT_EQ(drops(), before + 1) << l.name; /* dropped by the leaving call itself */
        Q_clock_advance_ms(1000);
        o_gui_show_swipe(on_done, txn_at(&live));
        // One thread gives the answers in order: once the live one came, a
        // dropped one can no longer come.
        ASSERT_TRUE(seen_.wait([&] { return !seen_.done.empty(); })) << l.name;
        std::lock_guard lock(seen_.mu);
        EXPECT_EQ(seen_.done.size(), 1u) << l.name;
        EXPECT_EQ(seen_.done[0], txn_at(&live)) << l.name;
        EXPECT_EQ(entry_value("track2"), "y") << l.name;
        seen_.done.clear();
    }
}

/* The dialog cancels only while cancelling is allowed and a callback is set;
 * the stand-in does the same and says so in the calls file. */
TEST_F(GuiFake, CancelIsDeliveredOnlyWhileAllowed) {
    // The second page's answer waits on the manual clock until the third
    // page drops it, so the callbacks' order cannot let it through.
    ASSERT_TRUE(start(R"({"o_gui_show_keyed": [{"result": "cancel"}, {"result": "cancel", "delay_ms": 1000},
                                               {"result": "cancel"}]})"));
    int arg = 0, t = 0;
    o_gui_set_cancel_cb(on_cancel, &arg);
    o_gui_set_can_cancel(false);
    o_gui_show_keyed(0, on_done, txn_at(&t), nullptr, nullptr, nullptr);
    o_gui_set_cancel_cb(nullptr, nullptr);
    o_gui_set_can_cancel(true);
    o_gui_show_keyed(0, on_done, txn_at(&t), nullptr, nullptr, nullptr);
    o_gui_set_cancel_cb(on_cancel, &arg);
    o_gui_show_keyed(0, on_done, txn_at(&t), nullptr, nullptr, nullptr);
    ASSERT_TRUE(seen_.wait([&] { return !seen_.cancels.empty(); }));
    o_gui_destroy(); /* joins the answering thread: every answer is written */
    std::vector<bool> delivered;
    for (const json &l : calls())
        if (l["op"] == "answer")
            delivered.push_back(l["data"]["delivered"]);
    // The first answer may have been dropped too, by the second page.
    ASSERT_FALSE(delivered.empty());
    EXPECT_TRUE(delivered.back());
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), true), 1);
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.cancels.size(), 1u);
}

TEST_F(GuiFake, StopEndsRunEvenWhenAskedBeforeIt) {
    ASSERT_TRUE(start("{}"));
    o_gui_stop();
    EXPECT_EQ(o_gui_run(), 0);
    std::thread stopper([] { o_gui_stop(); });
    EXPECT_EQ(o_gui_run(), 0);
    stopper.join();
}

TEST_F(GuiFake, BadScriptsFailToStart) {
    for (const char *bad : {"", "[]", "{\"features\": \"all\"}", "{\"o_gui_show_swipe\": {}}",
                            "{\"o_gui_show_swipe\": [{\"result\": \"maybe\"}]}",
                            "{\"o_gui_show_phone\": [{\"delay_ms\": \"soon\"}]}",
                            "{\"o_gui_show_keyed\": [{\"data\": [1]}]}"}) {
        EXPECT_FALSE(start(bad)) << bad;
        EXPECT_EQ(o_gui_fake_script(), nullptr) << bad;
    }
    setenv("ORDANEL_FAKE_GUI", (dir_ + "/missing.json").c_str(), 1);
    int argc = 1;
    char arg0[] = "x";
    char *argv[] = {arg0, nullptr};
    EXPECT_FALSE(o_gui_init(&argc, argv, 0));
}

} // namespace
