// The stand-alone device actions that run after "Verify - device": terminal
// information, condition, printing, reboot, file upload, barcode read, cash
// drawer, and the BLE and IP-client lists.
//
// A device action has three steps: queue the operation (after checking the
// capability), wait for it, and fold its result into the answer.  A device
// that refuses the call answers DEVICE_ERROR "Request Failure - ...", a call
// that failed DEVICE_ERROR "Failure - ...: (<result>) <error>".
#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include "core/devices.h"
#include "core/logging.h"
#include "core/startup.h"

#include <corlane/codec.h>
#include <corlane/io.h>
#include <corlane/text.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A request to the terminal: sent, waited for, its answer read; printing
// adds the no-paper message.
#define STEPS_STATES(S)                                                                                      \
    S(Start, 1)                                                                                              \
    S(AwaitDevice, 2)                                                                                        \
    S(Process, 3)
// Runs one device action per state machine, each built by a factory at the end and driven by
// callbacks that get the transaction as their data pointer. A start step checks the capability
// where one is needed and queues a call with o_devices_event_done as its completion callback;
// wait_device holds the machine until that call ends, and the process step reads the outcome
// through DevResult and writes the answer into txn->result. The BLE scan instead uses a detached
// thread that reports through flags in the transaction, so the transaction must outlive that
// thread. Device information and the IP client list finish in a single step.
Q_SM_STATES(Steps, STEPS_STATES)
#undef STEPS_STATES

#define PRINT_STATES(S)                                                                                      \
    S(Start, 1)                                                                                              \
    S(AwaitDevice, 2)                                                                                        \
    S(Process, 3)                                                                                            \
    S(ShowNoPaper, 4)
Q_SM_STATES(Print, PRINT_STATES)
#undef PRINT_STATES

#define DEVICE_INFO_STATES(S) S(GetInfo, 1)
Q_SM_STATES(DeviceInfo, DEVICE_INFO_STATES)
#undef DEVICE_INFO_STATES

#define DEVICE_UPLOAD_STATES(S)                                                                              \
    S(StartUpload, 1)                                                                                        \
    S(AwaitUpload, 2)                                                                                        \
    S(ProcessUpload, 3)                                                                                      \
    S(AwaitReboot, 4)                                                                                        \
    S(Reboot, 5)
Q_SM_STATES(DeviceUpload, DEVICE_UPLOAD_STATES)
#undef DEVICE_UPLOAD_STATES

#define BLE_SCAN_STATES(S)                                                                                   \
    S(StartScan, 1)                                                                                          \
    S(AwaitScan, 2)                                                                                          \
    S(ListDevices, 3)
Q_SM_STATES(BleScan, BLE_SCAN_STATES)
#undef BLE_SCAN_STATES

#define BLE_SCAN_CLEANUP_STATES(S) S(AwaitScanEnd, 1)
Q_SM_STATES(BleScanCleanup, BLE_SCAN_CLEANUP_STATES)
#undef BLE_SCAN_CLEANUP_STATES

#define IP_CLIENTS_STATES(S) S(ListClients, 1)
Q_SM_STATES(IpClients, IP_CLIENTS_STATES)
#undef IP_CLIENTS_STATES

using ordanel::flow::add;
using ordanel::flow::add_cleanup;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;
using ordanel::flow::device::DevResult;
using ordanel::flow::device::req;
using ordanel::flow::device::wait_device;

// For a call that was turned down at once, so rc is the return value of the queueing call and
// there is no DevResult to read. It returns Q_SM_ERROR itself, which lets a start step use it as
// the other half of its return expression.
int refused(o_txn_t *txn, const char *what, QD_result_t rc) {
    o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - %s: %s", what, QD_result_to_str(rc));
    return Q_SM_ERROR;
}

// For a call that was queued and then ended badly: name and error text come from the result that
// was read after the wait. Like refused, it sets the answer and hands back the status to return.
int failed(o_txn_t *txn, const char *what, const DevResult &r) {
    o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failure - %s: (%s) %s", what, r.name(), r.error().c_str());
    return Q_SM_ERROR;
}

// The ends a device call shares when it did not succeed: canceled, timed
// out (with the step's own text) or failed.
int not_done(o_txn_t *txn, const DevResult &r, const char *timeout_text, const char *what) {
    // Callers deal with their successful codes first, because every code other than cancel and
    // timeout ends in the default branch and is reported as a failure.
    switch (r.code) {
    case QD_RESULT_CANCEL:
        o_txn_set_result(txn, O_ERR_CANCELED, "Canceled");
        return Q_SM_ERROR;
    case QD_RESULT_TIMEOUT:
        // The text goes through "%s", so a percent sign in it is printed and not taken as a
        // format.
        o_txn_set_result(txn, O_ERR_TIMEOUT, "%s", timeout_text);
        return Q_SM_ERROR;
    default:
        return failed(txn, what, r);
    }
}

// Returns true when the bit is missing, and by then the answer is already
// O_ERR_ACTION_NOT_SUPPORTED; the caller has only to leave without queueing anything. When the bit
// is present the answer is not touched.
bool lacks(o_txn_t *txn, uint32_t cap, const char *text) {
    if ((txn->device_caps & cap) != 0) {
        return false;
    }
    o_txn_set_result(txn, O_ERR_ACTION_NOT_SUPPORTED, "%s", text);
    return true;
}

// A result without a dictionary adds nothing, so callers need no null check of their own.
void merge_result(o_txn_t *txn, const DevResult &r) {
    if (r.res != nullptr) {
        Q_hash_dict_copy_into(txn->result, r.res);
    }
}

// Start, wait and process, all in the machine's stage; a flow that adds
// states after them names all its states (names).
Q_state_machine_t *three_steps(uint64_t stage, const char *name, const char *descr, Q_state_machine_cb start,
                               Q_state_machine_cb process, Q_state_machine_namer names = Steps::name) {
    // The states are added with the numbers of Steps, whatever namer is passed. Print can use this
    // because its first three states have the same numbers, 1 to 3; renumbering either list alone
    // would make the names disagree with the steps that run.
    Q_state_machine_t *sm = machine(name, names, Q_SM_FLAG_FLOW, stage);
    add(sm, Steps::Start, stage, descr, start);
    add(sm, Steps::AwaitDevice, stage, descr, wait_device);
    add(sm, Steps::Process, stage, descr, process);
    return sm;
}

/* ---- "Device information" ---- */

int info(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Works on a duplicate, so the keys added below do not end up in txn->terminfo. Without
    // terminal information the answer starts from an empty dictionary and still carries the
    // capabilities and the version.
    Q_hash_dict_t *d = txn->terminfo != nullptr ? Q_hash_dict_duplicate(txn->terminfo)
                                                : Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    char *caps = o_caps_to_str(txn->device_caps);
    // A null capability string is answered as an empty value, so the key is present either way.
    Q_hash_dict_insert(d, "device_functionality", caps != nullptr ? caps : "");
    Q_free(caps);
    Q_hash_dict_insert(d, "o_version", o_version());
    Q_hash_dict_insert(d, "code", "AUTH");
    Q_hash_dict_insert(d, "verbiage", "Device info");
    o_txn_set_result_dict(txn, O_ERR_SUCCESS, d);
    // The dictionary still belongs to this function after the answer was set from it, so it is
    // destroyed here.
    Q_hash_dict_destroy(d);
    return Q_SM_NEXT;
}

/* ---- "Getting device condition" ---- */

int cond_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // No capability is checked first, as the other actions do; a terminal that cannot report its
    // condition says so in the result, which cond_process accepts.
    QD_result_t rc = QD_dev_condition(txn->device, o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Device condition", rc);
}

int cond_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
    // A terminal that does not know the function still counts as answered: whatever the result
    // holds is merged and the action succeeds.
    case QD_RESULT_FUNCNOTSUPPORTED:
        merge_result(txn, r);
        o_txn_set_result(txn, O_ERR_SUCCESS, "Condition returned");
        return Q_SM_NEXT;
    default:
        return not_done(txn, r, "Timeout reading device condition", "Condition");
    }
}

/* ---- "Device print" ---- */

int print_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (lacks(txn, QD_CAP_PRINT, "Device does not support printing")) {
        return Q_SM_ERROR;
    }
    const char *text = req(txn, "o_text");
    // The length is the one stored with the dictionary entry, not a strlen, so a zero byte inside
    // the text does not shorten it. A missing text is printed as an empty string of length 0.
    size_t len = text != nullptr ? Q_hash_dict_get_len(txn->request, "o_text") : 0;
    QD_result_t rc = QD_dev_print(txn->device, text != nullptr ? text : "", len, o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Print", rc);
}

int print_process(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == QD_RESULT_SUCCESS) {
        merge_result(txn, r);
        o_txn_set_result(txn, O_ERR_SUCCESS, "Receipt printed");
        // Ends the machine here, since moving on would lead into ShowNoPaper, the state that
        // follows Process.
        return Q_SM_DONE;
    }
    if (r.code == QD_RESULT_NOPAPER) {
        // The answer is set before the message is shown, so a terminal without a display, where
        // the message flow ends at once, still reports the missing paper.
        o_txn_set_result(txn, O_ERR_NO_PAPER, "Could not print receipt - No paper");
        *next = Print::ShowNoPaper;
        return Q_SM_NEXT;
    }
    return failed(txn, "Print", r);
}

/* ---- "Reboot device" ---- */

int reboot_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (lacks(txn, QD_CAP_REBOOT, "Device does not support rebooting")) {
        return Q_SM_ERROR;
    }
    QD_result_t rc = QD_dev_reboot(txn->device, o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Reboot", rc);
}

int reboot_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    // Cancel and timeout get no text of their own here: each code but success is reported as a
    // reboot failure with its name and error.
    if (r.code != QD_RESULT_SUCCESS) {
        return failed(txn, "Reboot", r);
    }
    o_txn_set_result(txn, O_ERR_SUCCESS, "Reboot complete");
    return Q_SM_NEXT;
}

/* ---- "Device upload" ---- */

int upload_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (lacks(txn, QD_CAP_UPLOAD, "Device does not support upload")) {
        return Q_SM_ERROR;
    }
    const char *b64 = req(txn, "o_b64data");
    // Absent or empty data leaves bytes null and len 0, and is sent as an empty file. Only data
    // that is present but cannot be decoded is refused. For "SGVsbG8=" the decoder returns 5 bytes
    // and sets len to 5, so the length passed on is that of the decoded file and not of the 8
    // characters received.
    size_t len = 0;
    void *bytes = nullptr;
    if (!Q_str_isempty(b64)) {
        bytes = Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, b64, strlen(b64), &len);
        if (bytes == nullptr) {
            o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Could not decode base64 encoded data");
            return Q_SM_ERROR;
        }
    }
    QD_result_t rc = QD_dev_upload_file_data(txn->device, bytes != nullptr ? bytes : "", len,
                                             req(txn, "o_filename"), o_devices_event_done, txn);
    // Released before the return value is looked at, so a queued and a refused upload both free
    // the decoded copy; when nothing was decoded the pointer is null.
    Q_free(bytes);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Data Upload", rc);
}

int upload_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    // The terminal may have changed under the handle: it is not kept.
    txn->device_destroy = true;
    if (r.code != QD_RESULT_SUCCESS) {
        return failed(txn, "Data Upload", r);
    }
    // The success answer is in place before the second question goes out. The question whether a
    // reboot is needed can therefore only add to it: if the terminal refuses the question the
    // machine ends as done, otherwise AwaitReboot waits for the reply. The upload's own result has
    // to be read first, because the same transaction then waits for another call.
    o_txn_set_result(txn, O_ERR_SUCCESS, "Data uploaded");
    return QD_dev_needs_reboot(txn->device, o_devices_event_done, txn) == QD_RESULT_SUCCESS ? Q_SM_NEXT
                                                                                            : Q_SM_DONE;
}

int upload_reboot(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    // Only a successful reply with a true value adds o_needreboot. A failed question is passed
    // over, since the file itself has already been uploaded.
    if (r.code == QD_RESULT_SUCCESS && Q_str_istrue(r.get("needs_reboot"))) {
        Q_hash_dict_insert(txn->result, "o_needreboot", "yes");
    }
    return Q_SM_NEXT;
}

/* ---- "Request barcode read" ---- */

int barcode_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (lacks(txn, QD_CAP_BARCODEREAD, "Device is not barcode read capable")) {
        return Q_SM_DONE;
    }
    QD_result_t rc = QD_dev_read_barcode(txn->device, o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Barcode read", rc);
}

int barcode_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS: {
        // A successful read without a "barcode" entry is answered with an empty o_barcode, so the
        // key is there on each success.
        const char *code = r.get("barcode");
        Q_hash_dict_insert(txn->result, "o_barcode", code != nullptr ? code : "");
        o_txn_set_result(txn, O_ERR_SUCCESS, "Barcode returned");
        return Q_SM_NEXT;
    }
    default:
        return not_done(txn, r, "Timeout while reading barcode", "Barcode read");
    }
}

/* ---- "Open a cash drawer" ---- */

int drawer_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (lacks(txn, QD_CAP_CASHDRAWER, "Device is not cash drawer capable")) {
        return Q_SM_DONE;
    }
    QD_result_t rc = QD_dev_cashdrawer_open(txn->device, o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Open cash drawer", rc);
}

int drawer_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
    // A drawer that was open already is what the caller asked for, so it gives the same answer as
    // one that opened now.
    case QD_RESULT_ALREADYOPEN:
        o_txn_set_result(txn, O_ERR_SUCCESS, "Open");
        return Q_SM_NEXT;
    // The terminal carried out the call but the drawer stayed shut; this gets its own plain text
    // in place of the general failure with code and error.
    case QD_RESULT_NOTOPEN:
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failed to open drawer");
        return Q_SM_ERROR;
    default:
        return not_done(txn, r, "Timeout wiating for cash drawer open", "Open cash drawer");
    }
}

/* ---- "Listing BLE devices" ---- */

// The platform's scan blocks for its whole time-out, so it runs on a thread
// of its own and reports through scan_done.
struct ScanJob {
    o_txn_t *txn;
    uint64_t timeout_ms;
};

// Takes the job by value, so the thread does not depend on the stack of ble_start, which may have
// returned long before. Only the transaction pointer is shared, and ble_cleanup keeps that alive.
void scan_thread(ScanJob job) {
    std::string err;
    bool ok = o_devices_ble_scan(job.timeout_ms, err);
    {
        // The outcome is stored before scan_done sets the finished mark. A machine that sees the
        // mark and moves on to ble_list therefore finds the failure flag and its text complete.
        // The lock is left before scan_done takes runner_mutex, so the two are not held together
        // here.
        std::lock_guard<std::mutex> lk(job.txn->result_mutex);
        job.txn->scan_failed = !ok;
        job.txn->scan_error = ok ? "" : err;
    }
    scan_done(job.txn);
}

int ble_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *t = req(txn, "timeout");
    uint64_t secs = 0;
    // A time-out that is no unsigned number, or whose milliseconds do not
    // fit, is refused: read loosely it would wrap into some other wait.
    if (!Q_str_isempty(t) && !Q_str_to_uint64(t, &secs)) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "'timeout' validation failure: Must be numeric");
        return Q_SM_ERROR;
    }
    // The largest accepted value is 18446744073709551 seconds. One more, times 1000, would pass
    // the 64-bit limit and wrap round to 384 milliseconds.
    if (secs > UINT64_MAX / 1000) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "'timeout' validation failure: Out of range");
        return Q_SM_ERROR;
    }
    // Both a missing time-out and an explicit "0" arrive here as 0 and become 30 seconds, so the
    // scan is started with 30000 milliseconds.
    if (secs == 0) {
        secs = 30;
    }
    // The marks are cleared before the thread exists; clearing them afterwards could wipe out what
    // a quick scan had already reported. A second scan in the same transaction would otherwise
    // start with the old finished mark and not wait.
    txn->scan_finished = false;
    txn->scan_failed = false;
    try {
        std::thread(scan_thread, ScanJob{txn, secs * 1000}).detach();
    } catch (const std::exception &) {
        // The scan could not start: nothing is listed.
        txn->scan_failed = true;
        txn->scan_error = "could not start the scan";
        txn->scan_finished = true;
    }
    // Moves on even when the thread could not be started: the finished mark is set by then, so
    // AwaitScan passes at once and ble_list turns the stored error into the answer.
    return Q_SM_NEXT;
}

// The runner holds runner_mutex here, which scan_done takes to set the mark.
int ble_wait(void *data, uint64_t *) {
    // Waiting does not poll. The machine rests until scan_done sets the mark and queues the
    // runner, which then calls this step again.
    return X(data)->scan_finished ? Q_SM_NEXT : Q_SM_WAIT;
}

// A cancel that ends the machine while the scan runs must not let the
// transaction go before the scan thread is done with it.
int ble_cleanup(void *data, int, uint64_t *) {
    return X(data)->scan_finished ? Q_SM_NEXT : Q_SM_WAIT;
}

int ble_list(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    bool scan_failed = false;
    std::string error;
    {
        // The flag and the text are copied out under the lock that scan_thread writes them under,
        // and the answer is built after it is released.
        std::lock_guard<std::mutex> lk(txn->result_mutex);
        scan_failed = txn->scan_failed;
        error = txn->scan_error;
    }
    if (scan_failed) {
        // An old or empty list is no answer to a scan that did not run.
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Could not scan for BLE devices: %s", error.c_str());
        return Q_SM_ERROR;
    }
    char *csv = o_blelist();
    o_txn_set_result(txn, O_ERR_SUCCESS, nullptr);
    // A null list is answered as an empty one. This is reached only after a scan that worked, so
    // an empty list means that no device is known.
    o_txn_set_result_cvs(txn, 1, csv != nullptr ? csv : "");
    Q_free(csv);
    return Q_SM_DONE;
}

/* ---- "IP Client List" ---- */

int ipclients(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The list is owned here and freed after the answer is set; a null list becomes an empty
    // answer and still counts as success.
    char *csv = o_ipclientlist();
    o_txn_set_result(txn, O_ERR_SUCCESS, nullptr);
    o_txn_set_result_cvs(txn, 1, csv != nullptr ? csv : "");
    Q_free(csv);
    return Q_SM_NEXT;
}

} // namespace

// Called from the scan thread. The mark and the queueing share one hold of runner_mutex, the lock
// the runner has while it checks the mark, so a step that has just read false and gone to wait
// cannot miss its wake-up. The caller must not hold that mutex already.
void scan_done(void *arg) {
    o_txn_t *txn = X(arg);
    std::lock_guard<std::mutex> lk(txn->runner_mutex);
    txn->scan_finished = true;
    o_logging_log(O_LOG_SM_RUNNER, txn->tranid, O_LOGID_TRAN, "%s enque sm", "scan_done");
    o_txn_queue_sm_runner(txn);
}

// Needs no wait state, because the answer comes from what the transaction already knows about the
// terminal; no device call is made.
Q_state_machine_t *o_create_state_machine_device_info(void) {
    Q_state_machine_t *sm =
        machine("Device information", DeviceInfo::name, Q_SM_FLAG_FLOW, O_STAGE_DEVICEOPEN);
    add(sm, DeviceInfo::GetInfo, O_STAGE_DEVICEOPEN, "Getting device information", info);
    return sm;
}

Q_state_machine_t *o_create_state_machine_device_condition(void) {
    return three_steps(15, "Getting device condition", "Getting device condition", cond_start, cond_process);
}

// The fourth state is added behind the three common ones and entered only when print_process names
// it. Print::name is passed because Steps has no name for that state.
Q_state_machine_t *o_create_state_machine_device_print(void) {
    Q_state_machine_t *sm =
        three_steps(O_STAGE_DEVICEPRINT, "Device print", "Printing", print_start, print_process, Print::name);
    add_sub(sm, Print::ShowNoPaper, "Showing no paper message", o_create_state_machine_nopaper_msg());
    return sm;
}

Q_state_machine_t *o_create_state_machine_device_reboot(void) {
    return three_steps(O_STAGE_DEVICEREBOOT, "Reboot device", "Rebooting device", reboot_start,
                       reboot_process);
}

// Built by hand and not with three_steps, because it waits twice: once for the upload and once for
// the question whether the terminal needs a reboot. upload_process ends the machine early when
// that question cannot be asked.
Q_state_machine_t *o_create_state_machine_device_upload(void) {
    Q_state_machine_t *sm = machine("Device upload", DeviceUpload::name, Q_SM_FLAG_FLOW);
    add(sm, DeviceUpload::StartUpload, "Uploading data", upload_start);
    add(sm, DeviceUpload::AwaitUpload, "Uploading data", wait_device);
    add(sm, DeviceUpload::ProcessUpload, "Uploading data", upload_process);
    add(sm, DeviceUpload::AwaitReboot, "Uploading data", wait_device);
    add(sm, DeviceUpload::Reboot, "Uploading data", upload_reboot);
    return sm;
}

Q_state_machine_t *o_create_state_machine_barcode_read(void) {
    return three_steps(15, "Request barcode read", "Request barcode read", barcode_start, barcode_process);
}

Q_state_machine_t *o_create_state_machine_cashdrawer_open(void) {
    return three_steps(15, "Open a cash drawer", "Open a cash drawer", drawer_start, drawer_process);
}

// The clean-up machine hangs on AwaitScan alone, the state in which the scan thread may still be
// using the transaction. A cancel there first waits for scan_finished.
Q_state_machine_t *o_create_state_machine_ble_scan(void) {
    Q_state_machine_t *sm = machine("Listing BLE devices", BleScan::name, Q_SM_FLAG_FLOW);
    Q_state_machine_t *cm = machine("Clean up BLE scan", BleScanCleanup::name, O_SM_NO_FLAGS);
    add_cleanup(cm, BleScanCleanup::AwaitScanEnd, "Waiting for the BLE scan", ble_cleanup);
    add(sm, BleScan::StartScan, "Looking for BLE devices", ble_start);
    add(sm, BleScan::AwaitScan, "Looking for BLE devices", ble_wait, cm);
    add(sm, BleScan::ListDevices, "Generating BLE device list", ble_list);
    // The clean-up machine is still owned here after it was given to the state, so this function
    // destroys it.
    Q_state_machine_destroy(cm);
    return sm;
}

Q_state_machine_t *o_create_state_machine_ipclientlist(void) {
    Q_state_machine_t *sm = machine("IP Client List", IpClients::name, Q_SM_FLAG_FLOW);
    add(sm, IpClients::ListClients, "Generating ip client list", ipclients);
    return sm;
}
