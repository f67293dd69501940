// The stand-alone terminal's loop in-process, on the scripted fake terminal
// and the settable clock: a busy terminal is opened again after growing
// pauses and given up on the eleventh time, reprint goes after 30 minutes,
// a terminal's stored credentials are checked before anything is sold (and
// refused ones end the loop), and
// a terminal on a standalone port of the device server starts one loop.
#include "comm/comm_dispatch.h"
#include "comm/comm_quorvan.h"
#include "core/devices.h"
#include "core/deviceserver.h"
#include "core/merchinfo.h"
#include "core/startup.h"
#include "fake_terminal_fixture.h"
#include "flows/standalone/flow_standalone.h"

#include <corlane/clock.h>
#include <corlane/text.h>

#include <atomic>

namespace {

using fixture::FakeTerminalFlow;

constexpr int64_t kT0 = 1797100000000; // a fixed wall time, ms

// Both counters outlive a test, so SetUp sets them back to zero. They are atomic because the
// runner is called from the event loop while the test body reads them.
std::atomic<int> runner_fired{0};
std::atomic<int> opens{0};

// Takes the place of the transaction's runner: the end of a pause is counted and the machine is
// not run on, so the test alone decides when the next step happens. Other event types are ignored.
void count_runner(Q_event_t *, Q_event_type_t t, Q_io_t *, void *) {
    if (t == Q_EVENT_TIMER) {
        ++runner_fired;
    }
}

// Fails every opening with the in-use result, the one the loop answers with a pause and another
// try. That result does not survive the last try, where the loop puts its own in its place.
int busy(void *data, uint64_t *) {
    ++opens;
    o_txn_set_result(static_cast<o_txn_t *>(data), O_ERR_DEVICE_INUSE, "Device is currently in use");
    return Q_SM_ERROR;
}

Q_state_machine_t *busy_verify() {
    Q_state_machine_t *sm = Q_state_machine_create(0, 0, "Verify - device", Q_SM_FLAG_FLOW);
    Q_state_machine_insert_state(sm, 1, "Busy", busy);
    return sm;
}

// An opening that succeeds at once, which brings the loop straight to reading the credentials.
Q_state_machine_t *open_verify() {
    Q_state_machine_t *sm = Q_state_machine_create(0, 0, "Verify - device", Q_SM_FLAG_FLOW);
    Q_state_machine_insert_state(sm, 1, "Opened",
                                 [](void *, uint64_t *) { return static_cast<int>(Q_SM_DONE); });
    return sm;
}

class Standalone : public FakeTerminalFlow {
  protected:
    void SetUp() override {
        FakeTerminalFlow::SetUp();
        // Creators set by a test hold for the whole process. Resetting them here and in TearDown
        // keeps a replaced device opening out of the other tests.
        comm_flow_reset_creators();
        runner_fired = 0;
        opens = 0;
        // From here time moves only when a test advances it, so pauses can be checked to the
        // millisecond without real waiting.
        Q_clock_set_manual(kT0);
    }
    void TearDown() override {
        FakeTerminalFlow::TearDown();
        comm_flow_reset_creators();
    }
    // An internal start of the loop on a terminal playing script.
    void start(const std::string &script) {
        begin(o_create_state_machine_txn_standalone(), script, [this](o_txn_t *t) {
            t->action = O_ACTION_STANDALONE;
            t->internal = true;
            t->el = el;
            t->runner = count_runner;
        });
    }
};

TEST_F(Standalone, BusyTerminalIsOpenedAgainAfterGrowingPausesThenGivenUp) {
    comm_flow_set_creator("o_create_state_machine_verify_device", busy_verify);
    start("{}");
    // Ten failed openings each lead to a pause: 200 ms, 400 ms and so on up to 2000 ms, 11 seconds
    // of clock time in all.
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(step(), Q_SM_WAIT) << i;
        EXPECT_EQ(opens, i + 1);
        // The pause is 200 ms longer each time: not over a millisecond early.
        Q_clock_advance_ms(i * 200 + 199);
        // Lets a timer that went off too early reach the counter before it is read. With i = 3,
        // 799 ms must leave the count at 3, and the next millisecond completes the 800 ms pause
        // and makes it 4.
        drain();
        EXPECT_EQ(runner_fired, i) << i;
        Q_clock_advance_ms(1);
        ASSERT_TRUE(wait_for([i] { return runner_fired == i + 1; })) << i;
    }
    // The eleventh failure ends the loop without a further pause, and the result is the general
    // device error, not the in-use code that busy() had set.
    EXPECT_EQ(step(), Q_SM_ERROR);
    EXPECT_EQ(opens, 11);
    EXPECT_EQ(txn->result_code, O_ERR_DEVICE_ERROR);
    EXPECT_EQ(verbiage(), "Opening device failed for stand alone processing");
}

TEST_F(Standalone, StoredCredentialsAreCheckedBeforeAnythingIsSold) {
    // A null problem means the credentials can be used: one complete pair is enough, and half a
    // pair is named by what is missing. EXPECT_STREQ tells null from an empty string, so an empty
    // message would not pass as "no problem".
    struct Case {
        const char *u, *p, *k, *s, *problem;
    } cases[] = {
        {"u", "", "", "", "username set but password empty"},
        {"", "p", "", "", "password set but username empty"},
        {"", "", "k", "", "auth_apikey_id set but auth_apikey_secret empty"},
        {"", "", "", "s", "auth_apikey_secret set but auth_apikey_id empty"},
        {"", "", "", "", "no authorization credentials set"},
        {"u", "p", "", "", nullptr},
        {"u", "p", "k", "s", nullptr},
        {"", "", "k", "s", nullptr},
    };
    for (const Case &c : cases) {
        const char *got = o_standalone_credentials_problem(c.u, c.p, c.k, c.s);
        EXPECT_STREQ(got, c.problem) << c.u << "/" << c.p << "/" << c.k << "/" << c.s;
    }

    // A user without a password: the terminal is told once, and the loop
    // ends at once (no pause that would keep the terminal) with the reason
    // as its result, not the message's.
    comm_flow_set_creator("o_create_state_machine_verify_device", open_verify);
    start(R"({"QD_dev_get_credentials": [{"data": {"username": "clerk"}}]})");
    int rc = Q_SM_WAIT;
    // Each wait is for an answer of the terminal, which the next step needs. The limit of ten
    // turns makes a loop that never ends fail the test instead of hanging it.
    for (int turn = 0; turn < 10 && rc == Q_SM_WAIT; turn++) {
        rc = step();
        if (rc == Q_SM_WAIT) {
            ASSERT_TRUE(wait_for([this] { return arrived(); }));
        }
    }
    EXPECT_EQ(rc, Q_SM_ERROR);
    auto shown = calls_of("QD_dev_display_string");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["args"]["text"], "BAD USER/PASS");
    EXPECT_TRUE(calls_of("QD_dev_delay").empty());
    EXPECT_TRUE(calls_of("QD_dev_payment_start").empty());
    EXPECT_TRUE(calls_of("QD_dev_select_list").empty());
    EXPECT_EQ(txn->quorvan_status, O_QUORVAN_STATUS_AUTH);
    EXPECT_EQ(txn->result_code, O_ERR_FAILURE2);
    EXPECT_EQ(verbiage(), "Failed to read credentials: username set but password empty");
}

TEST_F(Standalone, ReprintIsOfferedForThirtyMinutes) {
    begin(o_create_state_machine_select_action(),
          R"({"QD_dev_select_from_list": [{"data": {"idx": "5"}}, {}]})", [](o_txn_t *t) {
              // The dictionary from the setup is freed before the field is pointed at the new one.
              // The menu is built from these permissions, and the scripted index 5 has to fit it.
              Q_hash_dict_destroy(t->merchinfo->perms);
              t->merchinfo->perms = o_merchinfo_explode_perms("sale return balanceinq");
              t->last_txn_ts = Q_time();
              t->rcpt_merch = "MERCHANT COPY";
              t->rcpt_cust = "CUSTOMER COPY";
          });
    // Exactly 1800 seconds is still inside the limit. The further second below makes 1801, which
    // drops the receipt.
    Q_clock_advance_ms(1800 * 1000);
    EXPECT_FALSE(o_standalone_expire_reprint(txn));
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_STREQ(Q_hash_dict_get(txn->request, "action"), "o_reprint_rcpt");
    auto menu = calls_of("QD_dev_select_list").at(0)["args"]["items"];
    EXPECT_EQ(menu.back(), "REPRINT RECEIPT");

    Q_clock_advance_ms(1000);
    EXPECT_TRUE(o_standalone_expire_reprint(txn));
    EXPECT_TRUE(txn->rcpt_cust.empty());
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    // Recorded calls add up over both runs, so the second menu is at index 1.
    menu = calls_of("QD_dev_select_list").at(1)["args"]["items"];
    EXPECT_EQ(menu.back(), "LAST RESULT");
}

// What the device server's start hands the flow.
struct Started {
    // Guards seen, which the loop's thread fills and the test's thread reads.
    std::mutex mu;
    std::vector<std::string> seen;
};
Started &started() {
    static Started s;
    return s;
}

// Notes device, type and the internal mark as one line, then finishes at once. The recorded loop
// therefore does not stay on the terminal, and the test has to mark it in use by hand later.
int record_start(void *data, uint64_t *) {
    auto *t = static_cast<o_txn_t *>(data);
    std::lock_guard<std::mutex> lk(started().mu);
    started().seen.push_back(std::string(Q_hash_dict_get(t->request, "o_device")) + " " +
                             Q_hash_dict_get(t->request, "o_devicetype") + (t->internal ? " internal" : ""));
    return Q_SM_DONE;
}

TEST(StandaloneStart, TerminalOnAStandalonePortStartsOneLoop) {
    o_txn_init();
    comm_dispatch_init();
    {
        std::lock_guard<std::mutex> lk(started().mu);
        started().seen.clear();
    }
    comm_dispatch_env_t &e = comm_dispatch_env();
    e.validate = [](o_txn_t *, char *, size_t) { return true; };
    e.ini_status = [] { return 0; };
    e.localonly = [] { return true; };
    comm_flow_set_creator("o_create_state_machine_txn_standalone", [] {
        Q_state_machine_t *sm =
            Q_state_machine_create(0, 0, "Standalone Transaction", Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK);
        Q_state_machine_insert_state(sm, 1, "Recording", record_start);
        return sm;
    });
    Q_event_t *el = o_create_el("single");
    std::thread loop([el] { Q_event_loop(el, Q_EVENT_NO_LIMIT); });
    o_deviceserver_init();
    o_deviceserver_add_standalone_port(8002);

    // The total counts for the whole process, so the checks compare with this starting value and
    // not with zero.
    uint64_t made = o_stats_total_trans();
    o_deviceserver_start_standalone(8001, QD_DEV_TYPE_INGENICO_RBA, "SN1",
                                    "10.0.0.1"); // not a standalone port
    EXPECT_EQ(o_stats_total_trans(), made);
    o_deviceserver_device_heartbeat(8002, QD_DEV_TYPE_INGENICO_RBA, "SN2");
    EXPECT_EQ(o_stats_total_trans(), made + 1);
    bool seen = false;
    // The transaction is counted when it is made, but its state runs on the loop's thread, so the
    // record may come later. The wait is bounded at about 20 seconds.
    for (int i = 0; i < 20000 && !seen; i++) {
        {
            std::lock_guard<std::mutex> lk(started().mu);
            seen = !started().seen.empty();
        }
        // Sleeps with the lock released, or record_start could be kept from writing.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(seen);
    // A loop that holds the terminal already: the next beat starts none.
    ASSERT_TRUE(o_devices_inuse_mark("IPCLIENT:SN2:ingenico_rba", "o_int_standalone_internal_id:1", true));
    o_deviceserver_device_heartbeat(8002, QD_DEV_TYPE_INGENICO_RBA, "SN2");
    EXPECT_EQ(o_stats_total_trans(), made + 1);
    // With the mark gone, only the stop can be what holds back the next beat of SN2. SN3 was never
    // seen before, so the same goes for its dialling in.
    o_devices_inuse_unmark("IPCLIENT:SN2:ingenico_rba");
    // Stopping: a terminal that beats or dials in starts nothing.
    o_stop();
    o_deviceserver_device_heartbeat(8002, QD_DEV_TYPE_INGENICO_RBA, "SN2");
    o_deviceserver_device_opened(0, "10.0.0.2", 8002, QD_DEV_TYPE_INGENICO_RBA, "SN3");
    EXPECT_EQ(o_stats_total_trans(), made + 1);
    // The loop's thread must have ended before its event loop is destroyed. Joining it also means
    // that no late start can be missed by the final look at the records.
    Q_event_done(el);
    loop.join();
    o_destroy_el();
    {
        std::lock_guard<std::mutex> lk(started().mu);
        EXPECT_EQ(started().seen, (std::vector<std::string>{"IPCLIENT:SN2 ingenico_rba internal"}));
    }
    o_deviceserver_deinit();
    comm_flow_reset_creators();
    comm_dispatch_env_reset();
    comm_dispatch_deinit();
    o_txn_deinit();
}

} // namespace
