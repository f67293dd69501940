/* The device registry: request keys, in-use marks, entry modes, statuses,
 * the device lists over the device library's test enumeration source, a fake
 * driver's handle in the table, and the GUI cancel racing the end of its
 * transaction on a real loop. */
#include "core/devices.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/txn_maps.h"
#include "tests/core_fixture.h"
#include "tests/txn_fixture.h"

#include "gui/gui_bridge.h"
#include <corlane/common.h>
#include <corlane/sm.h>
#include <corlane/text.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace txntest;

namespace {

// Frees the library's string after copying it. Null becomes "<null>", because a std::string cannot
// be built from a null pointer and the comparison should fail with a readable text.
std::string take(char *s) {
    std::string out = s != nullptr ? s : "<null>";
    Q_free(s);
    return out;
}

class DevicesTest : public TxnTest {
  protected:
    void SetUp() override {
        TxnTest::SetUp();
        // No event loop is given here. The tests that need GUI cancels to run on a loop shut the
        // registry down and start it again with theirs.
        o_devices_init(nullptr);
        o_devices_connect_seam();
    }
    void TearDown() override {
        o_devices_deinit();
        TxnTest::TearDown();
    }
};

// The expected key is the connection prefix in capitals, the path if there is one, and the type,
// joined by colons. " hid:ABC123 " is trimmed and becomes "HID:ABC123:ingenico_rba"; "usb" counts
// as HID without a path and gives "HID:ingenico_rba". An IP path keeps its own colon.
TEST_F(DevicesTest, RequestKeys) {
    // The connection, path and key are compared for accepted rows, the code and verbiage for
    // refused ones; the other columns of a row are fillers.
    struct Case {
        const char *device, *type;
        bool ok;
        int conn;
        const char *path, *key;
        int code;
        const char *verbiage;
    } cases[] = {
        {"usb", "ingenico_rba", true, QD_CONN_HID, "", "HID:ingenico_rba", 0, ""},
        {"HID:  ", "ingenico_rba", true, QD_CONN_HID, "", "HID:ingenico_rba", 0, ""},
        {" hid:ABC123 ", "ingenico_rba", true, QD_CONN_HID, "ABC123", "HID:ABC123:ingenico_rba", 0, ""},
        {"ser:COM1", "ingenico_rba", true, QD_CONN_SERIAL, "COM1", "SER:COM1:ingenico_rba", 0, ""},
        {"IP:10.0.0.5:12000", "pax", true, QD_CONN_IP, "10.0.0.5:12000", "IP:10.0.0.5:12000:pax", 0, ""},
        {"BLESRV:abcd", "ingenico_rba", true, QD_CONN_BLESRV, "abcd", "BLESRV:abcd:ingenico_rba", 0, ""},
        {"sdk", "ingenico_rba", true, QD_CONN_SDK, "", "SDK:ingenico_rba", 0, ""},
        {"SER:", "ingenico_rba", false, 0, "", "", O_ERR_INVALID_PARAM,
         "Invalid device specified: Missing path component"},
        {"TLS:   ", "ingenico_rba", false, 0, "", "", O_ERR_INVALID_PARAM,
         "Invalid device specified: Missing path component"},
        {"COM3", "ingenico_rba", false, 0, "", "", O_ERR_INVALID_PARAM,
         "Invalid device type: Only 'HID:[serialnum]', 'SER:port', 'MFI:protocol,[serialnum]', "
         "'BT:mac,[uuid]', "
         "'BLE:identifier', 'BLESRV:service_uuid', 'IP:ipaddr:port', 'TLS:ipaddr:port', "
         "'IPCLIENT:serialnum', "
         "'SDK' is supported"},
        {"usb", "", false, 0, "", "", O_ERR_MISSING_PARAM,
         "Missing parameter: o_device and o_devicetype must be specified together"},
        {"", "ingenico_rba", false, 0, "", "", O_ERR_MISSING_PARAM,
         "Missing parameter: o_device and o_devicetype must be specified together"},
        {"usb", "toaster", false, 0, "", "", O_ERR_INVALID_USE, "Unknown o_devicetype"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " / " + c.type);
        o_txn_t *txn = make({{"o_action", "txnrequest"}, {"o_device", c.device}, {"o_devicetype", c.type}});
        QD_dev_type_t type = QD_DEV_TYPE_UNKNOWN;
        QD_conn_t conn = QD_CONN_NONE;
        char *path = nullptr, *key = nullptr;
        EXPECT_EQ(o_get_deivce_params(txn, &type, &path, &conn, &key), c.ok);
        if (c.ok) {
            EXPECT_EQ(conn, c.conn);
            // An accepted device without a path must yield an empty string and not null, since
            // take() would turn null into "<null>". Both strings belong to the caller.
            EXPECT_EQ(take(path), c.path);
            EXPECT_EQ(take(key), c.key);
            EXPECT_EQ(QD_dev_type_to_str(type), std::string(c.type));
        } else {
            // A refusal hands out no path, so there is nothing to free on this branch.
            EXPECT_EQ(path, nullptr);
            EXPECT_EQ(txn->result_code, c.code);
            EXPECT_EQ(get(txn->result, "verbiage"), c.verbiage);
        }
        o_txn_destroy(txn);
    }
    // No device named: true, outputs untouched.
    o_txn_t *txn = make({{"o_action", "txnrequest"}});
    char *path = nullptr, *key = nullptr;
    // Starts at a real type instead of the unknown one, so that an overwrite would show.
    QD_dev_type_t type = QD_DEV_TYPE_PAX;
    QD_conn_t conn = QD_CONN_TLS;
    EXPECT_TRUE(o_get_deivce_params(txn, &type, &path, &conn, &key));
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(type, QD_DEV_TYPE_PAX);
    o_txn_destroy(txn);
}

// Walks one key through its life: marked by A, marked again by A, refused to B, released, then
// taken by B. An empty key or an empty id is refused as well.
TEST_F(DevicesTest, MarksByTwoIdsAndTheTableShrinks) {
    const char *key = "SER:COM1:ingenico_rba";
    EXPECT_TRUE(o_devices_inuse_mark(key, "A", false));
    EXPECT_TRUE(o_devices_inuse_mark(key, "A", false)); // remark
    EXPECT_FALSE(o_devices_inuse_mark(key, "B", false));
    EXPECT_EQ(o_devices_get_tran_uid(key), "A");
    EXPECT_FALSE(o_devices_inuse_mark("", "A", false));
    EXPECT_FALSE(o_devices_inuse_mark(key, "", false));

    // A transaction refused because A holds the device ends without taking
    // A's hold with it.
    o_txn_t *b = make({{"o_action", "txnrequest"}});
    ASSERT_TRUE(o_txn_uid_add("B", b));
    // With the key set, b looks like a user of the device when it is destroyed. The release must
    // therefore compare the holder's id, here A, with that of the ending transaction.
    b->device_id = key;
    o_txn_set_device_inuse_error(b, key);
    // The refused transaction's result names the id of the one that holds the device.
    EXPECT_EQ(get(b->result, "o_id"), "A");
    o_txn_destroy(b);
    EXPECT_EQ(o_devices_get_tran_uid(key), "A");

    o_devices_update_reap_time(key);
    EXPECT_GT(o_devices_get_reap_time(key), 0);
    EXPECT_TRUE(o_devices_inuse_mark(key, "A", true));
    EXPECT_GT(o_devices_get_reap_time(key), 0) << "a remark keeps the reap time";
    // Releasing clears the holder and the reap time together; reading a key that is not held gives
    // an empty id and a time of 0.
    o_devices_inuse_unmark(key);
    EXPECT_EQ(o_devices_get_tran_uid(key), "");
    EXPECT_EQ(o_devices_get_reap_time(key), 0);
    EXPECT_TRUE(o_devices_inuse_mark(key, "B", false));
    o_devices_inuse_unmark(key);

    // Invented devices leave nothing behind once released.
    for (int i = 0; i < 1000; ++i) {
        std::string k = "SER:/dev/made-up-" + std::to_string(i) + ":ingenico_rba";
        o_devices_inuse_unmark(k.c_str()); // never marked: succeeds
        EXPECT_EQ(o_devices_get_reap_time(k.c_str()), 0);
        EXPECT_TRUE(o_devices_inuse_mark(k.c_str(), "X", true));
        o_devices_inuse_unmark(k.c_str());
    }
    // Zero also shows that asking for the reap time of an unknown key, as the loop does, adds no
    // entry.
    EXPECT_EQ(o_devices_count(), 0u);
}

TEST_F(DevicesTest, GuiPseudoDevice) {
    // A search with rfind limited to position 0 is a test for the prefix. What follows the prefix
    // is checked where a settings file gives a port.
    EXPECT_EQ(o_devices_gui_id().rfind("SYSTEM-", 0), 0u);
    o_txn_t *a = make({{"o_action", "txnrequest"}});
    o_txn_t *b = make({{"o_action", "txnrequest"}});
    ASSERT_TRUE(o_txn_uid_add("A", a));
    ASSERT_TRUE(o_txn_uid_add("B", b));
    EXPECT_TRUE(o_devices_inuse_mark_gui(a));
    // Set by hand after the mark succeeded. b never gets the flag, as its mark is refused.
    a->gui_claimed = true;
    EXPECT_TRUE(o_devices_inuse_mark_gui(a));
    EXPECT_FALSE(o_devices_inuse_mark_gui(b));
    o_txn_destroy(b); // not the holder: the GUI stays with A
    EXPECT_EQ(o_devices_get_tran_uid(o_devices_gui_id().c_str()), "A");
    o_txn_destroy(a);
    EXPECT_EQ(o_devices_get_tran_uid(o_devices_gui_id().c_str()), "");
    EXPECT_EQ(o_devices_count(), 0u);
}

// A mode is offered when the device can do it, the merchant allows it, it has failed fewer than
// three times and it is not excluded. With two failed inserts, insert-only still gives insert
// alone; with the third, insert drops out and swipe and tap come back. When nothing is left the
// answer is 0.
TEST_F(DevicesTest, EntryModes) {
    enum : uint32_t { S = O_ENTRY_SWIPE, I = O_ENTRY_INSERT, T = O_ENTRY_TAP };
    // fi, ft and fs are the failed inserts, taps and swipes so far; excluded and want are masks of
    // the entry modes above.
    struct Case {
        uint32_t caps;
        bool contact, cless, no_msr, insert_only;
        uint32_t fi, ft, fs, excluded, want;
    } cases[] = {
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, true, true, false, false, 0, 0, 0, 0, S | I | T},
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, true, true, true, false, 0, 0, 0, 0, I | T},
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, true, false, false, false, 0, 0, 0, 0, S | I},
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, false, true, false, false, 0, 0, 0, 0, S | T},
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, false, false, false, false, 0, 0, 0, 0, S},
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, true, true, false, true, 2, 0, 0, 0, I},
        // Insert failed three times: tap and swipe are left, insert-only or not.
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, true, true, false, false, 3, 0, 0, 0, S | T},
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, true, true, false, true, 3, 0, 0, 0, S | T},
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, true, true, false, false, 2, 2, 2, 0, S | I | T},
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, true, true, false, false, 3, 3, 3, 0, 0},
        {QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR, true, true, false, false, 0, 0, 0, S | T, I},
        {QD_CAP_MSR, true, true, false, false, 0, 0, 0, 0, S},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "caps " << c.caps << " fails " << c.fi << c.ft << c.fs << " want " << c.want);
        o_txn_t *txn = make({{"o_action", "txnrequest"}});
        txn->device_caps = c.caps;
        txn->merchinfo->emv_contact_allowed = c.contact;
        txn->merchinfo->emv_contactless_allowed = c.cless;
        // Swipe is allowed unless this parameter says otherwise, so the other rows leave it out
        // altogether.
        if (c.no_msr)
            Q_hash_dict_insert(txn->merchinfo->params, "disable_msr_entry", "true");
        txn->insert_only = c.insert_only;
        txn->failed_insert = c.fi;
        txn->failed_tap = c.ft;
        txn->failed_swipe = c.fs;
        txn->excluded_modes = c.excluded;
        EXPECT_EQ(o_get_entrymodes(txn), c.want);
        o_txn_destroy(txn);
    }
}

TEST_F(DevicesTest, StatusMapTypesAndCaps) {
    // 13 to 19 map to the number less 10, so 14 gives 4, and 9 shares the 3 of 13. Numbers without
    // a meaning of their own, such as 3, 20 or -1, fall back to 1.
    const std::pair<int, uint32_t> statuses[] = {{0, 1},  {1, 12}, {2, 25}, {3, 1},  {8, 1},  {9, 3},
                                                 {10, 1}, {12, 1}, {13, 3}, {14, 4}, {15, 5}, {16, 6},
                                                 {17, 7}, {18, 8}, {19, 9}, {20, 1}, {-1, 1}};
    for (const auto &s : statuses)
        EXPECT_EQ(o_devices_status_map(s.first), s.second) << "device status " << s.first;

    o_txn_t *txn = make({{"o_action", "txnrequest"}, {"o_inputtype", "EMAIL"}});
    o_devices_update_status(14, txn);
    EXPECT_EQ(txn->status, 4u);
    // Status 0 ends an operation: the held status is cleared.
    o_devices_update_status(0, txn);
    // The map by itself turns 0 into 1, so the update has to treat 0 separately and not just store
    // what the map returns.
    EXPECT_EQ(txn->status, 0u);
    EXPECT_EQ(o_get_inputtype(txn), 7);
    Q_hash_dict_insert(txn->request, "o_inputtype", "fax");
    // An input type that is not known gives 0 and no error.
    EXPECT_EQ(o_get_inputtype(txn), 0);
    for (auto [cls, want] : std::vector<std::pair<int, int>>{
             {0, 2}, {1, 1}, {2, 2}, {3, 4}, {4, 3}, {5, 5}, {6, 6}, {7, 8}, {8, 7}}) {
        // Static so that the lambda below can read it without capturing anything.
        static int current;
        current = cls;
        txn_seam().quorvan_action_type = [](o_txn_t *) { return current; };
        EXPECT_EQ(o_get_trantype(txn), want) << "class " << cls;
    }
    txn->action = O_ACTION_TAB;
    txn->tab_action = O_TAB_OPEN;
    // The seam still answers class 8 from the last pass of the loop, which alone would give 7. The
    // 10 here and the 1 below therefore come from the tab action.
    EXPECT_EQ(o_get_trantype(txn), 10);
    txn->tab_action = 0;
    EXPECT_EQ(o_get_trantype(txn), 1);
    o_txn_destroy(txn);

    EXPECT_EQ(take(o_caps_to_str(0)), "");
    // Six bits go in and five names come out, so one bit adds neither a name nor an empty place
    // between separators.
    EXPECT_EQ(take(o_caps_to_str(0x1 | 0x2 | 0x4 | 0x2000 | 0x20000 | 0x20)),
              "EMV|MSR|TAP|AMOUNTPROMPT|LIST");

    Q_hash_dict_t *res = Q_hash_dict_create(4, 75, 0);
    // Without an "error" entry the text comes from the result code. The entry wins once it is
    // there, and without a dictionary and a code the text is plain "Error".
    EXPECT_EQ(o_devices_error(res, QD_RESULT_TIMEOUT), QD_result_to_str(QD_RESULT_TIMEOUT));
    EXPECT_EQ(o_devices_error(nullptr, 0), "Error");
    Q_hash_dict_insert(res, "error", "Card removed early");
    EXPECT_EQ(o_devices_error(res, QD_RESULT_TIMEOUT), "Card removed early");
    Q_hash_dict_destroy(res);
}

TEST_F(DevicesTest, CompletionStoresACopyAndTheWaitSeesIt) {
    o_txn_t *txn = make({{"o_action", "txnrequest"}});
    // Nothing has completed yet, so the wait sets the waiting flag and asks to be run again. The
    // completion is what lets the second call move on and clear the flag.
    EXPECT_EQ(o_devices_wait_for_device(txn), Q_SM_WAIT);
    EXPECT_TRUE(txn->waiting_for_device);

    Q_hash_dict_t *res = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(res, "serial", "1234");
    o_devices_event_done(QD_RESULT_SUCCESS, res, txn);
    Q_hash_dict_destroy(res); // the library frees its own
    EXPECT_EQ(o_devices_wait_for_device(txn), Q_SM_NEXT);
    EXPECT_FALSE(txn->waiting_for_device);
    Q_hash_dict_t *out = nullptr;
    // The stored copy passes to the caller here, who has to destroy it.
    EXPECT_EQ(o_devices_get_res(txn, &out), QD_RESULT_SUCCESS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(get(out, "serial"), "1234");
    Q_hash_dict_destroy(out);

    // A completion with code 0 hands back no dictionary.
    res = Q_hash_dict_create(4, 75, 0);
    o_devices_event_done(QD_RESULT_NONE, res, txn);
    Q_hash_dict_destroy(res);
    // A pointer that is neither null nor valid shows that the call writes null itself and does not
    // leave the output alone.
    out = reinterpret_cast<Q_hash_dict_t *>(1);
    EXPECT_EQ(o_devices_get_res(txn, &out), 0);
    EXPECT_EQ(out, nullptr);

    // A result that arrives after a cancel is dropped by the wait.
    txn->cancel_mark = O_CANCEL_REQUEST;
    o_devices_event_done(QD_RESULT_SUCCESS, nullptr, txn);
    EXPECT_EQ(o_devices_wait_for_device(txn), Q_SM_NEXT);
    // The completion said success, yet 0 comes back: the wait threw the result away because of the
    // cancel mark. Passing null for the dictionary is allowed.
    EXPECT_EQ(o_devices_get_res(txn, nullptr), 0);

    o_devices_set_device_sid(txn, "  SN-42 ");
    // The serial number is trimmed and the device type follows the colon. This request names no
    // type, so the key ends at the colon.
    EXPECT_EQ(txn->device_sid, "SN-42:");
    o_txn_destroy(txn);
}

// One terminal is one serial key whatever the letter case of its type: the
// key names its database row and its MAC key slot.
TEST_F(DevicesTest, SerialKeyHasTheTypeInOneSpelling) {
    // The last row is a type the library does not know. It is put in lower case too, so the
    // spelling cannot depend on finding the type in a table.
    const std::pair<const char *, const char *> cases[] = {{"ingenico_rba", "SN-7:ingenico_rba"},
                                                           {"Ingenico_RBA", "SN-7:ingenico_rba"},
                                                           {"INGENICO_UPP", "SN-7:ingenico_upp"},
                                                           {"No_Such_Type", "SN-7:no_such_type"}};
    for (auto [type, sid] : cases) {
        o_txn_t *txn = make({{"o_action", "txnrequest"}, {"o_devicetype", type}});
        o_devices_set_device_sid(txn, "SN-7");
        EXPECT_EQ(txn->device_sid, sid) << type;
        o_txn_destroy(txn);
    }
}

// A cancel's completion is seen by the wait: nothing after it may start
// another operation before the reset abandons the flow, or that operation's
// completion would be taken for the answer of a later one (in the end the
// close's, which would then come after the transaction was gone).
TEST_F(DevicesTest, ACanceledCompletionStopsTheRunUntilTheReset) {
    // The state handlers below capture nothing, so they report through statics. These keep their
    // values between runs of the test in one process and are reset first.
    static int after_wait;
    static int cleanup_reason;
    after_wait = 0;
    cleanup_reason = 0;
    Q_state_machine_t *cm = Q_state_machine_cleanup_create(0, 0, "clean-up", 0);
    Q_state_machine_cleanup_insert_state(
        cm, 1, 0, "clean-up",
        [](void *, int reason, uint64_t *) {
            cleanup_reason = reason;
            return static_cast<int>(Q_SM_DONE);
        },
        nullptr);
    // State 1 waits for the device and has the clean-up attached; state 2 stands for the next
    // device operation and counts how often it is entered.
    Q_state_machine_t *sm = Q_state_machine_create(0, 0, "sale", Q_SM_FLAG_FLOW);
    Q_state_machine_insert_state(
        sm, 1, 0, "waiting",
        [](void *d, uint64_t *) { return o_devices_wait_for_device(static_cast<o_txn_t *>(d)); }, cm,
        nullptr);
    Q_state_machine_insert_state(
        sm, 2, 0, "next operation",
        [](void *, uint64_t *) {
            ++after_wait;
            return static_cast<int>(Q_SM_WAIT);
        },
        nullptr, nullptr);
    // Gives up the test's own hold on the clean-up. State 1 still runs it at the end of this test,
    // so the flow must keep what it needs of it.
    Q_state_machine_destroy(cm);

    // A loop that is not run: the queued runner only shows in the timer.
    Q_event_t *el = Q_event_create(0);
    o_txn_t *txn = make({{"o_action", "txnrequest"}}, el);
    // The runner does nothing, as the test runs the machine itself through run(). It is set so
    // that the wait has something to queue.
    txn->runner = [](Q_event_t *, Q_event_type_t, Q_io_t *, void *) {};
    txn->sm = sm; // the transaction's: destroyed with it
    // As the runner runs it: under the transaction's lock.
    auto run = [txn] {
        std::lock_guard<std::mutex> lk(txn->runner_mutex);
        return Q_state_machine_run(txn->sm, txn);
    };
    ASSERT_EQ(run(), Q_SM_WAIT);
    txn->cancel_mark = O_CANCEL_REQUEST;
    o_devices_event_done(QD_RESULT_CANCEL, nullptr, txn);
    // In the completion test above, a canceled wait answers Q_SM_NEXT, but that transaction is
    // made without a loop or a runner. Here it has both, so the wait queues the runner and holds
    // the flow in state 1.
    EXPECT_EQ(run(), Q_SM_WAIT);
    EXPECT_NE(txn->runner_timer, nullptr) << "the runner is queued for the reset";
    // State 2 also returns Q_SM_WAIT, so the result of the run cannot tell which state held it.
    // This counter does.
    EXPECT_EQ(after_wait, 0);
    EXPECT_EQ(o_devices_get_res(txn, nullptr), 0) << "the canceled result was taken";
    // The next run abandons the flow: it goes through the clean-up of state 1 with cancel as the
    // reason and does not enter state 2.
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(after_wait, 0);
    EXPECT_EQ(cleanup_reason, Q_SM_REASON_CANCEL);
    // The transaction goes first, since it still has a timer queued on this loop.
    o_txn_destroy(txn);
    Q_event_destroy(el);
}

TEST_F(DevicesTest, LogFileNamesAndSerialQuirks) {
    int x = 0;
    // The last argument is the address of an int, so the function may use it as a pointer value
    // but must not read a transaction through it.
    std::string name = o_devices_log_file_name(1700000000, "SER:COM3:ingenico_rba", &x);
    EXPECT_EQ(name.rfind("1700000000_SERCOM3ingenico_rba_", 0), 0u) << name;
    // These characters are not allowed in Windows file names. The key's colons are dropped, not
    // replaced: "SER:COM3:" becomes "SERCOM3".
    EXPECT_EQ(name.find_first_of("<>:\"/\\|?*"), std::string::npos) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".log");

    EXPECT_EQ(o_devices_serial_quirks(), 0u);
    settings()["ordanel/serialquirks"] = "no_flush_on_close|busy_polling|bogus";
    // Two known names set two bits, 0x10 and 0x02. The unknown third name is skipped without
    // spoiling the others.
    EXPECT_EQ(o_devices_serial_quirks(), 0x12u);
}

// The folder's bounds make room from the oldest files, but a file this
// process writes (a device's live log) stays, however old.
TEST_F(DevicesTest, PruningNeverRemovesALiveLog) {
    namespace fs = std::filesystem;
    // The process id keeps test runs that go on at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("devlogs-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto make = [&](const char *name, int age_s) {
        // The temporary stream is closed at the end of this statement, before the time is set
        // back. A later flush would make the file new again.
        std::ofstream(dir / name) << std::string(1000, 'x');
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    };
    make("a-live.log", 300);
    make("b-old.log", 200);
    make("c-newer.log", 100);
    make("d-newest.log", 0);
    // Opening for append leaves the content and the old time as they are; the open stream is what
    // makes this file live.
    std::ofstream live(dir / "a-live.log", std::ios::app);
    // Room for two files out of four. The live one is the oldest but stays and takes one place, so
    // b and c go and d keeps the other.
    o_devices_prune_logs(dir.c_str(), 2, 1u << 20);
    EXPECT_TRUE(fs::exists(dir / "a-live.log"));
    EXPECT_FALSE(fs::exists(dir / "b-old.log"));
    EXPECT_FALSE(fs::exists(dir / "c-newer.log"));
    EXPECT_TRUE(fs::exists(dir / "d-newest.log"));
    // A live file counts as what it may still grow to: the others make room.
    o_devices_prune_logs(dir.c_str(), 100, 1u << 20, 1u << 20);
    EXPECT_TRUE(fs::exists(dir / "a-live.log"));
    // The limit of 100 files is not reached. The live file counts as the full 1 MiB of the last
    // argument, which uses up the total, so even the 1000 bytes of d have to go.
    EXPECT_FALSE(fs::exists(dir / "d-newest.log"));
    make("e-new.log", 0);
    // Once closed it is an ordinary file again. With room for one, it goes as the older of the
    // two.
    live.close();
    o_devices_prune_logs(dir.c_str(), 1, 1u << 20);
    EXPECT_FALSE(fs::exists(dir / "a-live.log"));
    EXPECT_TRUE(fs::exists(dir / "e-new.log"));
    fs::remove_all(dir);
}

/* ---- lists over the test enumeration source ---- */

char *hid_source(uint16_t vid) {
    if (vid != 0x0B00)
        return Q_strdup_printf("%s", "");
    return Q_strdup_printf("%s", "0b00:0071:SN1:iPP320\n0b00:9999:SN2:not ours\n0b00:0074::Lane, 3000\n");
}
// The quotes in the first name test the escaping; the second row is an audio device, which the
// list must leave out.
char *bt_source(void) {
    return Q_strdup_printf("%s",
                           "Desk \"A\"\t00:11:22:33:44:55\tSerial\t00001101-0000-1000-8000-00805F9B34FB\n"
                           "Speaker\t00:11:22:33:44:66\tAudio\t0000110b-0000-1000-8000-00805F9B34FB\n");
}
char *ble_source(uint64_t) {
    return Q_strdup_printf("%s", "");
}
// The protocol in the second column decides: the row with the terminal's protocol is listed and
// gets its device type from it, the other is dropped.
char *mfi_source(void) {
    return Q_strdup_printf("%s", "Lane\tcom.ingenico.rba-terminal\tSN9\tIngenico\tLane/3000\t1.0\t2.0\n"
                                 "Other\tcom.example.none\tX\tY\tZ\t1\t2\n");
}

class DeviceListsTest : public DevicesTest {
  protected:
    void SetUp() override {
        DevicesTest::SetUp();
        // Static because the library is handed its address, which must stay valid after SetUp
        // returns.
        static const QD_enum_source_t src{hid_source, bt_source, ble_source, mfi_source};
        QD_test_set_enum_source(&src);
    }
    void TearDown() override {
        QD_test_set_enum_source(nullptr);
        DevicesTest::TearDown();
    }
};

TEST_F(DeviceListsTest, ListsFromTheEnumeration) {
    std::string err;
    std::string hid = o_devices_list_for_action(O_ACTION_USBLIST, err);
    EXPECT_EQ(hid.substr(0, hid.find('\n')), "devicetype,manufacturer,model,product,serialnum,path");
    // The path is vendor and product id, then a slash and the serial number. The row below has no
    // serial number, so its path has no slash and its serial column is empty.
    EXPECT_NE(hid.find(",iPP320,SN1,0b00:0071/SN1\n"), std::string::npos) << hid;
    EXPECT_NE(hid.find(",\"Lane, 3000\",,0b00:0074\n"), std::string::npos) << hid;
    EXPECT_EQ(hid.find("not ours"), std::string::npos) << hid;
    EXPECT_EQ(hid, o_devices_list_for_action(O_ACTION_HIDLIST, err));

    // A field that contains quotes is put in quotes and its own are doubled, so Desk "A" appears
    // as "Desk ""A""".
    EXPECT_EQ(o_devices_list_for_action(O_ACTION_BLUETOOTHLIST, err),
              "name,mac,uuid\n\"Desk \"\"A\"\"\",00:11:22:33:44:55,00001101-0000-1000-8000-00805F9B34FB\n");
    EXPECT_EQ(
        o_devices_list_for_action(O_ACTION_MFILIST, err),
        "devicetype,name,protocol,serialnum,manufacturer,model number,firmware revision,hardwre revision\n"
        "ingenico_rba,Lane,com.ingenico.rba-terminal,SN9,Ingenico,Lane/3000,1.0,2.0\n");
    // blelist without "scan" answers the known BLE services.
    std::string ble = o_devices_list_for_action(O_ACTION_BLELIST, err);
    EXPECT_EQ(ble.substr(0, 24), "devicetype,name,service\n");
    // The newline in front ties the match to the start of a row, so the same text further along a
    // line does not count.
    EXPECT_NE(ble.find(std::string("\n") + QD_dev_type_to_str(QD_DEV_TYPE_BBPOS_CROS) + ",BBPos,"),
              std::string::npos)
        << ble;

    std::string types = o_devices_list_for_action(O_ACTION_DEVICETYPES, err);
    EXPECT_EQ(types.substr(0, types.find('\n')), "devicetype,manufacturer,model,connectivity,functionality");
    size_t rows = 0;
    for (char c : types)
        rows += c == '\n';
    // One heading and one row for each device type, so a type added to the library without a row
    // here is noticed.
    EXPECT_EQ(rows, 1u + QD_DEV_TYPE_MAX) << types;
    EXPECT_NE(types.find("\ningenico_rba,"), std::string::npos);

    std::string serial = o_devices_list_for_action(O_ACTION_SERIALLIST, err);
    // Only the heading is compared, because the serial ports that follow depend on the machine.
    EXPECT_EQ(serial.substr(0, serial.find('\n')), "port,desc");
    // All the lists above wrote to the same string, so this covers every one of them.
    EXPECT_EQ(err, "");
}

/* ---- a fake driver's handle in the table ---- */

std::atomic<int> fake_creates{0};
// Returning true makes the creation of the handle succeed; the counter shows that the driver was
// really asked.
bool fake_create(QD_t *) {
    ++fake_creates;
    return true;
}

TEST_F(DevicesTest, FakeDriverHandleLivesInTheTable) {
    Q_event_t *el = Q_event_create(0);
    std::thread loop([el] { Q_event_loop(el, Q_EVENT_NO_LIMIT); });
    ASSERT_TRUE(QD_init(el, "Ordanel test"));
    QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, fake_create, QD_CONN_SERIAL);
    // A settings file in a folder of its own, and file logging of devices.
    fixture::TempDir dir;
    std::string ini = dir.path() + "/ordanel.ini";
    {
        // The block closes the stream, so the settings are on disk before they are read below.
        std::ofstream f(ini);
        f << "[payment_server]\nhost = 127.0.0.1\nport = 1\n\n[ordanel]\nport = 9100\n";
    }
    o_reset_conf_state();
    ASSERT_TRUE(o_read_conf(ini.c_str(), ""));
    settings()["logging/device"] = "file";
    // The registry is started again after the settings are in place; the port 9100 from the file
    // then shows up in the GUI's id.
    o_devices_deinit();
    o_devices_init(nullptr);
    EXPECT_EQ(o_devices_gui_id(), "SYSTEM-9100");

    o_txn_t *txn =
        make({{"o_action", "txnrequest"}, {"o_device", "ser:COM1"}, {"o_devicetype", "ingenico_rba"}});
    QD_dev_type_t type;
    QD_conn_t conn;
    char *path = nullptr, *key = nullptr;
    ASSERT_TRUE(o_get_deivce_params(txn, &type, &path, &conn, &key));
    txn->device_id = key;
    // Creating a handle does not enter it in the table: the lookup below finds nothing until
    // o_devices_set_device() is called.
    QD_t *h = o_device_create(conn, type, path);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fake_creates.load(), 1);
    // It starts with the load id of a load without EMV data.
    QD_load_t *ld = nullptr;
    ASSERT_EQ(QD_dev_get_ld_direct(h, &ld), QD_RESULT_SUCCESS);
    EXPECT_STREQ(QD_load_get_emvfield(ld, "", 31, false), O_DEVICES_LOAD_ID);
    EXPECT_EQ(o_devices_get_device(txn), nullptr);
    o_devices_set_device(txn, h);
    EXPECT_EQ(o_devices_get_device(txn), h);
    EXPECT_EQ(o_devices_count(), 1u);

    // Its log file goes to the device folder beside the settings file, named
    // without the key's colons; a device whose link never came up (this one
    // is never opened) leaves none.
    txn->device = h;
    o_devices_enable_logging(txn);
    QD_dev_log(h, QD_LOG_INFO, "info line");
    QD_dev_logging_cancel_file(h); // waits for the queued lines
    txn->device = nullptr;
    std::vector<std::filesystem::path> files;
    // The iterator throws if the folder does not exist, so the folder must be there by now even
    // though no log file is left in it.
    for (const auto &f : std::filesystem::directory_iterator(dir.path() + "/device"))
        files.push_back(f.path());
    EXPECT_TRUE(files.empty());
    std::string name = o_devices_log_file_name(1700000000, key, txn);
    EXPECT_NE(name.find("1700000000_SERCOM1ingenico_rba_"), std::string::npos) << name;
    Q_free(path);
    Q_free(key);
    o_txn_destroy(txn); // the handle stays for the next request
    EXPECT_EQ(o_devices_count(), 1u);
    o_devices_deinit(); // destroys it
    EXPECT_EQ(o_devices_count(), 0u);

    QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, nullptr, 0);
    o_settings_destroy();
    o_reset_conf_state();
    // The library is shut down while the loop still runs. After that the loop is told to end, its
    // thread is joined, and then the loop can be destroyed.
    QD_deinit();
    Q_event_done(el);
    loop.join();
    Q_event_destroy(el);
}

/* ---- the scripted terminal's type ---- */

/* Waits for one device-library answer (a guard against hanging). */
struct Answer {
    std::promise<QD_result_t> p;
    static void cb(QD_result_t code, Q_hash_dict_t *, void *thunk) {
        static_cast<Answer *>(thunk)->p.set_value(code);
    }
    // Gives up after 20 seconds with QD_RESULT_NONE. An object serves for one operation, since a
    // second get_future() or set_value() throws.
    QD_result_t get() {
        auto f = p.get_future();
        return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? f.get() : QD_RESULT_NONE;
    }
};

TEST_F(DevicesTest, FakeTerminalTypeOnlyWhileEnabledAndPlayedAgainPerTransaction) {
    Q_event_t *el = Q_event_create(0);
    std::thread loop([el] { Q_event_loop(el, Q_EVENT_NO_LIMIT); });
    ASSERT_TRUE(QD_init(el, "Ordanel test"));
    fixture::TempDir dir;
    {
        std::ofstream f(dir.path() + "/lane1.json");
        // The file name matches the path in "HID:lane1". The script has a single step: the first
        // print reports no paper, and prints after it succeed.
        f << R"({"QD_dev_print": [{"result": "NOPAPER"}]})";
    }
    // Returns the unknown type when the request is refused, after checking that the error is the
    // one for a type that does not exist. On success the path and key belong to the caller.
    auto params = [&](QD_conn_t *conn, char **path, char **key) {
        o_txn_t *txn =
            make({{"o_action", "txnrequest"}, {"o_device", "HID:lane1"}, {"o_devicetype", "fake"}});
        QD_dev_type_t type = QD_DEV_TYPE_UNKNOWN;
        bool ok = o_get_deivce_params(txn, &type, path, conn, key);
        if (!ok) {
            EXPECT_EQ(txn->result_code, O_ERR_INVALID_USE);
            EXPECT_EQ(get(txn->result, "verbiage"), "Unknown o_devicetype");
        } else {
            EXPECT_STREQ(QD_dev_type_to_str(type), "fake");
        }
        o_txn_destroy(txn);
        return ok ? type : QD_DEV_TYPE_UNKNOWN;
    };
    QD_conn_t conn = QD_CONN_NONE;
    char *path = nullptr, *key = nullptr;
    EXPECT_EQ(params(&conn, &path, &key), QD_DEV_TYPE_UNKNOWN);

    o_devices_enable_fake(dir.path().c_str());
    QD_dev_type_t type = params(&conn, &path, &key);
    ASSERT_NE(type, QD_DEV_TYPE_UNKNOWN);
    EXPECT_EQ(conn, QD_CONN_HID);
    EXPECT_EQ(take(path), "lane1");
    std::string k = take(key);
    EXPECT_EQ(k, "HID:lane1:fake");
    QD_t *h = o_device_create(conn, type, "lane1");
    ASSERT_NE(h, nullptr);
    Answer opened;
    ASSERT_EQ(QD_open(h, Answer::cb, &opened, nullptr, 0), QD_RESULT_SUCCESS);
    ASSERT_EQ(opened.get(), QD_RESULT_SUCCESS);
    // A print that could not be started gives QD_RESULT_NONE, so it cannot be mistaken for a
    // scripted answer.
    auto print = [h] {
        Answer a;
        return QD_dev_print(h, "x", 1, Answer::cb, &a) == QD_RESULT_SUCCESS ? a.get() : QD_RESULT_NONE;
    };
    // Each transaction that takes the terminal plays the script from its
    // first step; the one holding it goes on.
    ASSERT_TRUE(o_devices_inuse_mark(k.c_str(), "A", false));
    // The script's only step is used up here. The next three prints succeed, because neither A's
    // second mark nor B's refused one rewinds the script. B's first successful mark does, and no
    // paper comes back.
    EXPECT_EQ(print(), QD_RESULT_NOPAPER);
    EXPECT_EQ(print(), QD_RESULT_SUCCESS);
    ASSERT_TRUE(o_devices_inuse_mark(k.c_str(), "A", false));
    EXPECT_EQ(print(), QD_RESULT_SUCCESS);
    EXPECT_FALSE(o_devices_inuse_mark(k.c_str(), "B", true));
    EXPECT_EQ(print(), QD_RESULT_SUCCESS);
    o_devices_inuse_unmark(k.c_str());
    ASSERT_TRUE(o_devices_inuse_mark(k.c_str(), "B", false));
    EXPECT_EQ(print(), QD_RESULT_NOPAPER);
    o_devices_inuse_unmark(k.c_str());

    Answer gone;
    // This handle was never put in the table, so the test has to destroy it itself and wait for
    // that to finish before the library is shut down.
    ASSERT_TRUE(QD_destroy(h, Answer::cb, &gone));
    EXPECT_EQ(gone.get(), QD_RESULT_SUCCESS);
    // Deinit turns the type off again.
    o_devices_deinit();
    o_devices_init(nullptr);
    EXPECT_EQ(params(&conn, &path, &key), QD_DEV_TYPE_UNKNOWN);
    QD_deinit();
    Q_event_done(el);
    loop.join();
    Q_event_destroy(el);
}

/* ---- GUI cancel on a real loop ---- */

struct GuiLoop {
    Q_event_t *el = Q_event_create(0);
    std::thread th{[this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); }};
    ~GuiLoop() {
        Q_event_done(el);
        th.join();
        Q_event_destroy(el);
    }
    // Holds the loop up (a task that waits) until open().
    struct Gate {
        std::promise<void> go;
        std::shared_future<void> ready = go.get_future().share();
        explicit Gate(GuiLoop &l) {
            Q_event_queue_task(
                l.el,
                [](Q_event_t *, Q_event_type_t, Q_io_t *, void *f) {
                    static_cast<std::shared_future<void> *>(f)->wait();
                },
                &ready);
        }
        void open() { go.set_value(); }
    };
    // Waits until everything this thread queued before has run.
    void drain() {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        struct Arg {
            std::mutex *m;
            std::condition_variable *cv;
            bool *done;
        } arg{&m, &cv, &done};
        Q_event_queue_task(
            el,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *p) {
                auto *a = static_cast<Arg *>(p);
                // Notifying while the lock is held keeps drain() from returning, and destroying
                // the condition variable, before notify_all() is finished.
                std::lock_guard<std::mutex> lk(*a->m);
                *a->done = true;
                a->cv->notify_all();
            },
            &arg);
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return done; });
    }
};

TEST_F(DevicesTest, GuiCancelReachesALiveTransactionAndSkipsAGoneOne) {
    GuiLoop loop;
    o_devices_deinit();
    // SetUp started the registry without a loop; the cancels in this test have to travel over this
    // one.
    o_devices_init(loop.el);

    o_txn_t *txn = make({{"o_action", "txnrequest"}}, loop.el);
    ASSERT_TRUE(o_txn_uid_add("A", txn));
    ASSERT_TRUE(o_devices_inuse_mark_gui(txn));
    txn->gui_claimed = true;
    o_devices_gui_canceled(O_GUI_CANCEL_TIMEOUT, nullptr);
    // The cancel is carried out on the loop, so its mark can be checked only after the queue has
    // been worked off.
    loop.drain();
    {
        // The loop's thread writes the mark under this lock, so the test reads it under the same
        // one.
        std::lock_guard<std::mutex> lk(txn->runner_mutex);
        EXPECT_EQ(txn->cancel_mark, O_CANCEL_TIMEOUT);
    }
    o_devices_gui_canceled(O_GUI_CANCEL_OPERATOR, nullptr); // already cancelled: kept
    loop.drain();
    {
        std::lock_guard<std::mutex> lk(txn->runner_mutex);
        EXPECT_EQ(txn->cancel_mark, O_CANCEL_TIMEOUT);
    }
    o_txn_destroy(txn);

    // Queued while the holder still existed, run after it ended.
    o_txn_t *b = make({{"o_action", "txnrequest"}}, loop.el);
    ASSERT_TRUE(o_txn_uid_add("B", b));
    ASSERT_TRUE(o_devices_inuse_mark_gui(b));
    b->gui_claimed = true;
    // The loop is held up until the transaction has ended.
    GuiLoop::Gate gate(loop);
    o_devices_gui_canceled(O_GUI_CANCEL_OPERATOR, nullptr);
    o_txn_destroy(b);
    // The gate has to open before the drain, whose own task waits behind it.
    gate.open();
    loop.drain();
    EXPECT_EQ(o_devices_count(), 0u);
}

// The point-of-sale system may give its next sale the "o_id" of the last
// one: a cancel pressed for the sale that ended must not reach the next.
TEST_F(DevicesTest, GuiCancelNeverReachesANewTransactionUnderTheSameId) {
    GuiLoop loop;
    o_devices_deinit();
    o_devices_init(loop.el);
    o_txn_t *first = make({{"o_action", "txnrequest"}}, loop.el);
    ASSERT_TRUE(o_txn_uid_add("L1", first));
    ASSERT_TRUE(o_devices_inuse_mark_gui(first));
    first->gui_claimed = true;
    // The loop is held up until the next sale holds the id (and the GUI).
    GuiLoop::Gate gate(loop);
    o_devices_gui_canceled(O_GUI_CANCEL_OPERATOR, nullptr);
    o_txn_destroy(first);
    o_txn_t *next = make({{"o_action", "txnrequest"}}, loop.el);
    // Succeeds because the end of the first transaction freed both the id and the GUI.
    ASSERT_TRUE(o_txn_uid_add("L1", next));
    ASSERT_TRUE(o_devices_inuse_mark_gui(next));
    next->gui_claimed = true;
    gate.open();
    loop.drain();
    {
        std::lock_guard<std::mutex> lk(next->runner_mutex);
        // The id and the GUI holder look the same as when the cancel was pressed, so a lookup by
        // id alone would hit the wrong sale. The cancel has to know which transaction it was meant
        // for.
        EXPECT_EQ(next->cancel_mark, O_CANCEL_NONE);
    }
    // Its own cancel still reaches it.
    o_devices_gui_canceled(O_GUI_CANCEL_OPERATOR, nullptr);
    loop.drain();
    {
        std::lock_guard<std::mutex> lk(next->runner_mutex);
        EXPECT_EQ(next->cancel_mark, O_CANCEL_REQUEST);
    }
    o_txn_destroy(next);
}

TEST_F(DevicesTest, GuiCancelRacingTheEndOfItsTransaction) {
    GuiLoop loop;
    o_devices_deinit();
    o_devices_init(loop.el);
    // Many short rounds give the cancels a chance to land before, during and after the end of the
    // transaction. Each outcome is allowed, so nothing is checked but that the GUI can be claimed
    // again in the next round and no entry is left at the end.
    for (int round = 0; round < 200; ++round) {
        std::string id = "R" + std::to_string(round);
        o_txn_t *txn = make({{"o_action", "txnrequest"}}, loop.el);
        ASSERT_TRUE(o_txn_uid_add(id.c_str(), txn));
        ASSERT_TRUE(o_devices_inuse_mark_gui(txn));
        txn->gui_claimed = true;
        std::thread gui([] {
            for (int i = 0; i < 3; ++i)
                o_devices_gui_canceled(O_GUI_CANCEL_OPERATOR, nullptr);
        });
        // Runs at the same time as the three cancels on the other thread, with nothing to order
        // them.
        o_txn_destroy(txn);
        gui.join();
    }
    // Cancels from the last rounds may still be queued; they must have run before the table is
    // counted.
    loop.drain();
    EXPECT_EQ(o_devices_count(), 0u);
}

} // namespace
