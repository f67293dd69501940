// Device flows in-process: the choices "Verify - device" makes before any
// terminal is touched, and the BLE list, whose scan runs on a thread of its
// own and, on this machine without a BLE backend, cannot run.
#include "core/txn.h"
#include "flows/flows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Owns one transaction and one machine at a time. start() replaces both, run() makes a single
// pass, and TearDown frees the last pair, so a test never frees what it started.
class DeviceFlow : public ::testing::Test {
  protected:
    void SetUp() override { o_txn_init(); }
    void TearDown() override {
        Q_state_machine_destroy(sm);
        o_txn_destroy(txn);
        o_txn_deinit();
    }
    // Takes over the machine passed in; the caller does not destroy it. Action and flags are
    // written straight into the transaction after it is created, so no request validation stands
    // between a test's values and the flow.
    void start(Q_state_machine_t *machine, uint64_t action, uint32_t flags,
               std::initializer_list<std::pair<const char *, const char *>> request) {
        Q_hash_dict_t *req = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        for (const auto &kv : request) {
            Q_hash_dict_insert(req, kv.first, kv.second);
        }
        Q_state_machine_destroy(sm);
        o_txn_destroy(txn);
        txn = o_txn_create(nullptr, req, nullptr);
        Q_hash_dict_destroy(req);
        txn->action = action;
        txn->flags = flags;
        sm = machine;
    }
    // One pass only: Q_SM_WAIT comes back to the test, which can then look at the state between
    // two passes.
    int run() {
        std::lock_guard<std::mutex> lk(txn->runner_mutex);
        return Q_state_machine_run(sm, txn);
    }
    std::string verbiage() {
        const char *v = Q_hash_dict_get(txn->result, "verbiage");
        return v != nullptr ? v : "";
    }
    // Waits (bounded) for the scan thread's completion.
    bool scan_finished() {
        // 20000 rounds with a sleep of 1 ms each give the scan at least 20 seconds. The lock is
        // dropped before each sleep, so that another thread can take it to report the end.
        for (int i = 0; i < 20000; i++) {
            {
                std::lock_guard<std::mutex> lk(txn->runner_mutex);
                if (txn->scan_finished)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    o_txn_t *txn = nullptr;
    Q_state_machine_t *sm = nullptr;
};

TEST_F(DeviceFlow, VerifyDeviceWithoutATerminal) {
    struct Case {
        uint64_t action;
        uint32_t flags;
        bool typed;
        int status;
        int code;
        const char *verbiage;
    } cases[] = {
        // Nothing to verify: no device is looked at.
        {O_ACTION_STATUS, 0, false, Q_SM_DONE, O_ERR_FAILURE, ""},
        // Runs on the operator dialog.
        {O_ACTION_TXNREQUEST, 0, false, Q_SM_DONE, O_ERR_FAILURE, ""},
        {O_ACTION_DEVICEPRINT, 0, false, Q_SM_ERROR, O_ERR_MISSING_PARAM,
         "Missing parameter: o_device and o_devicetype must be specified for this o_action"},
        {O_ACTION_DEVICEINFO, O_FLAG_GUIONLY, false, Q_SM_ERROR, O_ERR_INVALID_USE,
         "GUIONLY flag cannot be used with o_actions that require a device"},
        {O_ACTION_READBARCODE, O_FLAG_GUIONLY, true, Q_SM_ERROR, O_ERR_INVALID_USE,
         "GUIONLY flag cannot be used with o_actions that require a device"},
    };
    // Each row gets a fresh transaction, so no result is carried over. DEVICEINFO with GUIONLY and
    // no device expects INVALID_USE, not MISSING_PARAM: the flag is judged before the parameters.
    for (const Case &c : cases) {
        if (c.typed) {
            start(o_create_state_machine_verify_device(), c.action, c.flags,
                  {{"o_device", "SER:/dev/ttyS9"}, {"o_devicetype", "ingenico_rba"}});
        } else {
            start(o_create_state_machine_verify_device(), c.action, c.flags, {});
        }
        EXPECT_EQ(run(), c.status) << c.action;
        // On the rows that end in Q_SM_DONE the code is still O_ERR_FAILURE and the verbiage is
        // empty: passing this step does not yet make the transaction a success.
        EXPECT_EQ(txn->result_code, c.code) << c.action;
        EXPECT_EQ(verbiage(), c.verbiage) << c.action;
        // Holds for the READBARCODE row too, which names a device: the refusal comes before that
        // device is taken into the transaction.
        EXPECT_EQ(txn->device, nullptr);
        EXPECT_TRUE(txn->device_id.empty());
    }
}

TEST_F(DeviceFlow, BleScanThatCannotRunIsADeviceError) {
    // Set before the machine runs, so that the scan looks for its bus at a path that does not
    // exist and fails with the same text on a machine that has Bluetooth.
    setenv("ORDANEL_BLUEZ_BUS", "unix:path=/nonexistent/bus", 1);
    start(o_create_state_machine_ble_scan(), O_ACTION_BLELIST, 0, {{"timeout", "1"}});
    // The first pass starts the scan and parks; the pass after the scan's end turns its failure
    // into the result.
    EXPECT_EQ(run(), Q_SM_WAIT);
    ASSERT_TRUE(scan_finished());
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(txn->result_code, O_ERR_DEVICE_ERROR);
    unsetenv("ORDANEL_BLUEZ_BUS");
    EXPECT_EQ(verbiage(),
              "Could not scan for BLE devices: Bluetooth LE: no bus unix:path=/nonexistent/bus (No "
              "such file or directory)");
    EXPECT_TRUE(txn->result_csv.empty());
}

// Time-outs the request validation would refuse still reach the flow from
// callers that skip it: read loosely they wrapped into another wait.
TEST_F(DeviceFlow, BleScanRefusesATimeOutThatIsNoSecondsCount) {
    // The last value is a valid 64-bit number, but 18446744073709552 seconds are
    // 18446744073709552000 ms, which is 2^64 + 384 and would wrap to a wait of 384 ms. The value
    // above it does not even fit 64 bits as seconds and is refused as not numeric.
    struct Case {
        const char *timeout, *verbiage;
    } cases[] = {
        {"-5", "'timeout' validation failure: Must be numeric"},
        {"5s", "'timeout' validation failure: Must be numeric"},
        {"99999999999999999999", "'timeout' validation failure: Must be numeric"},
        {"18446744073709552", "'timeout' validation failure: Out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeout);
        start(o_create_state_machine_ble_scan(), O_ACTION_BLELIST, 0, {{"timeout", c.timeout}});
        // The refusal has to come on the first pass: a Q_SM_WAIT here would mean that a scan was
        // under way.
        EXPECT_EQ(run(), Q_SM_ERROR);
        EXPECT_EQ(txn->result_code, O_ERR_INVALID_PARAM);
        EXPECT_EQ(verbiage(), c.verbiage);
        EXPECT_FALSE(txn->scan_finished) << "no scan was started";
    }
}

TEST_F(DeviceFlow, CancelDuringTheScanWaitsForItsThread) {
    start(o_create_state_machine_ble_scan(), O_ACTION_BLELIST, 0, {});
    EXPECT_EQ(run(), Q_SM_WAIT);
    // The reset does not end the machine by itself; the passes below carry out the clean-up and
    // bring the final status.
    Q_state_machine_reset(sm, Q_SM_REASON_CANCEL);
    // The clean-up holds the machine until the scan thread let go.
    int status = Q_SM_WAIT;
    for (int i = 0; i < 20000 && status == Q_SM_WAIT; i++) {
        status = run();
        if (status == Q_SM_WAIT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(status, Q_SM_ERROR);
    std::lock_guard<std::mutex> lk(txn->runner_mutex);
    EXPECT_TRUE(txn->scan_finished);
}

} // namespace
