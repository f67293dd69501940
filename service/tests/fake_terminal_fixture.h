// An in-process transaction on the scripted fake terminal: the service loop
// on a thread of its own, the device library on it, a terminal per
// transaction playing a script, and helpers that run a flow's machine to
// its end and read back what the terminal was asked.
#ifndef ORDANEL_TESTS_FAKE_TERMINAL_FIXTURE_H
#define ORDANEL_TESTS_FAKE_TERMINAL_FIXTURE_H

#include "core/devices.h"
#include "core/txn.h"
#include "core/txn_money.h"
#include "core_fixture.h"
#include "gui/gui_bridge.h"

#include <corlane/clock.h>
#include <corlane/event.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fixture {

using json = nlohmann::json;

// Every capability a prompt looks at.
constexpr uint32_t ALL_CAPS = 0x7fff7ff;

struct Done {
    std::promise<QD_result_t> p;
    static void cb(QD_result_t code, Q_hash_dict_t *, void *thunk) {
        static_cast<Done *>(thunk)->p.set_value(code);
    }
    QD_result_t get() {
        auto f = p.get_future();
        return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? f.get() : QD_RESULT_NONE;
    }
};

using Prep = std::function<void(o_txn_t *)>;

class FakeTerminalFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        o_txn_init();
        el = Q_event_create(0);
        loop = std::thread([this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); });
        ASSERT_TRUE(QD_init(el, "prompt tests"));
        o_devices_enable_fake(dir.path().c_str());
        saved_seam = txn_seam().quorvan_action_type;
    }
    void TearDown() override {
        end_txn();
        txn_seam().quorvan_action_type = saved_seam;
        if (gui_started) {
            o_devices_deinit();
            o_gui_destroy();
            unsetenv("ORDANEL_FAKE_GUI");
        }
        o_devices_enable_fake(nullptr);
        QD_deinit();
        Q_event_done(el);
        loop.join();
        Q_event_destroy(el);
        o_txn_deinit();
        if (Q_clock_is_manual()) {
            Q_clock_set_real();
        }
    }

    // A new transaction running machine m on a terminal of its own that
    // plays script (opened unless open is false: its calls are then
    // refused with NOTOPEN); prep sets the transaction up.
    void begin(Q_state_machine_t *m, const std::string &script, const Prep &prep = nullptr, bool open = true,
               bool with_device = true) {
        end_txn();
        name = "lane" + std::to_string(++lanes);
        std::ofstream(dir.path() + "/" + name + ".json") << script;
        Q_hash_dict_t *req = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        txn = o_txn_create(nullptr, req, nullptr);
        Q_hash_dict_destroy(req);
        sm = m;
        txn->device_caps = ALL_CAPS;
        if (with_device) {
            h = o_device_create(QD_CONN_HID, QD_DEV_TYPE_FAKE, name.c_str());
            ASSERT_NE(h, nullptr);
            if (open) {
                Done d;
                ASSERT_EQ(QD_open(h, Done::cb, &d, nullptr, 0), QD_RESULT_SUCCESS);
                ASSERT_EQ(d.get(), QD_RESULT_SUCCESS);
            }
            txn->device = h;
        }
        if (prep) {
            prep(txn);
        }
    }
    void end_txn() {
        Q_state_machine_destroy(sm);
        sm = nullptr;
        o_txn_destroy(txn);
        txn = nullptr;
        if (h != nullptr) {
            // A handle that was never opened answers nothing: it is freed
            // on the loop, which drain() lets run.
            Done d;
            if (QD_destroy(h, Done::cb, &d)) {
                d.get();
            }
            drain();
            h = nullptr;
        }
    }
    void set(const char *key, const char *value) { Q_hash_dict_insert(txn->request, key, value); }
    void set_card(const char *key, const char *value) {
        if (txn->card_data == nullptr) {
            txn->card_data = o_enc_dict_create();
        }
        o_enc_dict_insert(txn->card_data, key, value);
    }
    std::string card(const char *key) {
        char *v = nullptr;
        std::string out =
            txn->card_data != nullptr && o_enc_dict_get(txn->card_data, key, &v) && v != nullptr ? v : "";
        txn_secret_free(v);
        return out;
    }
    // Gives the terminal the tip and cash-back amount lists of a load.
    void load_amounts() {
        QD_load_t *ld = QD_load_create();
        QD_load_set_configfield(ld, 1, "15|18|20");
        QD_load_set_configfield(ld, 2, "2000|4000|6000");
        Done d;
        ASSERT_EQ(QD_dev_set_ld(h, ld, false, Done::cb, &d), QD_RESULT_SUCCESS);
        EXPECT_EQ(d.get(), QD_RESULT_SUCCESS);
        QD_load_destroy(ld);
    }
    void sale_like() {
        txn_seam().quorvan_action_type = [](o_txn_t *) { return 1; };
    }

    // The completions take runner_mutex, then result_mutex.
    bool arrived() {
        std::lock_guard<std::mutex> runner(txn->runner_mutex);
        std::lock_guard<std::mutex> lk(txn->result_mutex);
        return txn->device_result_code != 0 || txn->gui_answered;
    }
    // Runs the machine to its end; between waits, until the device or the
    // dialog answered (bounded against a hang, not a timing).
    int run() {
        for (;;) {
            int status;
            {
                std::lock_guard<std::mutex> lk(txn->runner_mutex);
                status = Q_state_machine_run(sm, txn);
            }
            if (status != Q_SM_WAIT) {
                return status;
            }
            if (!wait_for([this] { return arrived(); })) {
                return -1;
            }
        }
    }
    int step() {
        std::lock_guard<std::mutex> lk(txn->runner_mutex);
        return Q_state_machine_run(sm, txn);
    }
    static bool wait_for(const std::function<bool()> &pred) {
        for (int i = 0; i < 20000; i++) {
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Lets the loop run what it has queued (twice: a task may queue another).
    void drain() {
        for (int i = 0; i < 2; i++) {
            std::promise<void> done;
            Q_event_queue_task(
                el,
                [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                    static_cast<std::promise<void> *>(a)->set_value();
                },
                &done);
            done.get_future().wait();
        }
    }

    std::string verbiage() {
        const char *v = Q_hash_dict_get(txn->result, "verbiage");
        return v != nullptr ? v : "";
    }
    // A key of the answer as it stands (a money key from the record).
    std::string result(const char *key) {
        const char *v = o_money_answer_get(txn, key);
        return v != nullptr ? v : "<none>";
    }
    // What the flow asked of the terminal (the fixture's open left out).
    std::vector<json> calls() {
        std::vector<json> out;
        std::ifstream in(dir.path() + "/" + name + ".calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            json c = json::parse(line);
            if (c["op"] != "QD_open") {
                out.push_back(c);
            }
        }
        return out;
    }
    // The calls of op, in order.
    std::vector<json> calls_of(const std::string &op) {
        std::vector<json> out;
        for (json &c : calls()) {
            if (c["op"] == op) {
                out.push_back(c);
            }
        }
        return out;
    }
    // Starts the headless operator dialog with script.
    void start_gui(const std::string &script) {
        std::string path = dir.path() + "/dialog.json";
        std::ofstream(path) << script;
        setenv("ORDANEL_FAKE_GUI", path.c_str(), 1);
        static int argc = 1;
        static char arg0[] = "flow_prompt_test";
        static char *argv[] = {arg0, nullptr};
        ASSERT_TRUE(o_gui_init(&argc, argv, O_GUI_MODE_NORMAL));
        gui_started = true;
        o_devices_init(el); // the dialog's answers reach its holder on the loop
    }
    // Makes t the dialog's holder, as "Verify - GUI" does: the dialog's
    // answers find it by its "o_id".
    void hold_gui(o_txn_t *t) {
        ASSERT_TRUE(o_txn_uid_add(("gui-" + name).c_str(), t));
        o_devices_inuse_unmark_gui(); // the seams are not connected: no release at the end
        ASSERT_TRUE(o_devices_inuse_mark_gui(t));
        t->gui_claimed = true;
    }

    fixture::TempDir dir;
    Q_event_t *el = nullptr;
    std::thread loop;
    int (*saved_seam)(o_txn_t *) = nullptr;
    bool gui_started = false;
    // Terminal names are never reused: the fake keeps a terminal's script
    // for the whole process.
    static inline int lanes = 0;
    std::string name;
    QD_t *h = nullptr;
    o_txn_t *txn = nullptr;
    Q_state_machine_t *sm = nullptr;
};

} // namespace fixture

#endif
