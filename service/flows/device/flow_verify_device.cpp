// "Verify - device": every action that names a terminal comes this way
// before its flow runs.  The handle is found in the registry or created,
// opened (a swapped terminal is destroyed and opened once more), its
// information and capabilities read, the open recorded in the local
// database, the request checked against what the terminal can do and what
// the user may do, the clock set when due and the user recorded.  A failure
// after the open closes the device again.
//
// Also here: "Reading terminal information", "Recording device is open",
// "Verify loading data" and "Verify - GUI".
#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include "core/db.h"
#include "core/devices.h"
#include "core/logging.h"
#include "core/sql_util.h"
#include "gui/gui_bridge.h"

#include <corlane/text.h>
#include <corlane/time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Builds five step-by-step state machines: the verification flow for a terminal, three sub-flows
// it runs (reading information, recording the open, checking loads) and a separate one for the
// operator dialog. A handler takes the transaction, does one step and returns next, done or error;
// it may also write the state to jump to. Requests to the terminal are split into send, wait and
// read states, because the answer arrives through an event. The transaction carries everything
// between steps, so order matters: the handle, then the capabilities, then the database key have
// to be filled in before later steps use them.
#define READ_TERM_INFO_STATES(S)                                                                             \
    S(RequestInfo, 1)                                                                                        \
    S(AwaitInfo, 2)                                                                                          \
    S(ReadInfo, 3)                                                                                           \
    S(RequestCaps, 4)                                                                                        \
    S(AwaitCaps, 5)                                                                                          \
    S(ReadCaps, 6)
// Each list yields the state constants, such as ReadTermInfo::RequestInfo, and the name function
// that the builders at the end hand to machine(). The numbers may have gaps: VerifyGui goes from 2
// to 4 and VerifyDevice from 13 to 15. The bare numbers above the handlers below are VerifyDevice
// states, so renumbering means changing those too.
Q_SM_STATES(ReadTermInfo, READ_TERM_INFO_STATES)
#undef READ_TERM_INFO_STATES

#define RECORD_OPEN_STATES(S) S(RecordOpen, 1)
Q_SM_STATES(RecordOpen, RECORD_OPEN_STATES)
#undef RECORD_OPEN_STATES

#define VERIFY_LOAD_STATES(S)                                                                                \
    S(Start, 1)                                                                                              \
    S(CheckLoadNeeded, 2)                                                                                    \
    S(SetLoadData, 3)
Q_SM_STATES(VerifyLoad, VERIFY_LOAD_STATES)
#undef VERIFY_LOAD_STATES

#define VERIFY_GUI_STATES(S)                                                                                 \
    S(Start, 1)                                                                                              \
    S(Verify, 2)                                                                                             \
    S(ShowGui, 4)
Q_SM_STATES(VerifyGui, VERIFY_GUI_STATES)
#undef VERIFY_GUI_STATES

#define VERIFY_DEVICE_STATES(S)                                                                              \
    S(Verify, 1)                                                                                             \
    S(SetUp, 2)                                                                                              \
    S(Open, 3)                                                                                               \
    S(AwaitOpen, 4)                                                                                          \
    S(ReadOpen, 5)                                                                                           \
    S(DestroyToRetry, 6)                                                                                     \
    S(SetUpAgain, 7)                                                                                         \
    S(OpenAgain, 8)                                                                                          \
    S(AwaitReopen, 9)                                                                                        \
    S(ReadReopen, 10)                                                                                        \
    S(ReadTermInfo, 11)                                                                                      \
    S(RecordOpen, 12)                                                                                        \
    S(VerifyTermData, 13)                                                                                    \
    S(SetDatetime, 15)                                                                                       \
    S(VerifyLoad, 16)                                                                                        \
    S(RecordUser, 17)                                                                                        \
    S(Fail, 18)                                                                                              \
    S(CloseDevice, 19)
Q_SM_STATES(VerifyDevice, VERIFY_DEVICE_STATES)
#undef VERIFY_DEVICE_STATES

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;
using ordanel::flow::device::DevResult;
using ordanel::flow::device::req;
using ordanel::flow::device::wait_device;

// The format must take the handle first, as %llX, and the text second, as %s. Nothing but the
// caller's care keeps the two in step.
void log_txn(uint32_t level, o_txn_t *txn, const char *fmt, const void *handle, const char *text) {
    // Going through uintptr_t to unsigned long long gives the argument the width %llX expects,
    // whatever the pointer size of the platform.
    o_logging_log(level, txn->tranid, O_LOGID_TRAN, fmt,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)), text);
}

/* ---- "Verify - device" ---- */

// 1
int st_verifying(void *data, uint64_t *) {
    // An action outside the device mask ends the machine here with success, so no handle is looked
    // up and nothing is marked in use.
    return (X(data)->action & O_ACTIONS_DEVICE_USING) != 0 ? Q_SM_NEXT : Q_SM_DONE;
}

// 2 and 7
int st_setup(void *data, uint64_t *next) {
    // Serves both the first attempt and the one after a destroy, so it has to work with fields
    // that an earlier pass already filled. Path and key come back as allocated strings; the exits
    // after the lookup succeeds free both.
    o_txn_t *txn = X(data);
    QD_dev_type_t type = static_cast<QD_dev_type_t>(0);
    QD_conn_t conn = static_cast<QD_conn_t>(0);
    char *path = nullptr;
    char *key = nullptr;
    if (!o_get_deivce_params(txn, &type, &path, &conn, &key)) {
        return Q_SM_ERROR;
    }
    // Either a path or a non-zero type is enough to count as naming a terminal. An empty path with
    // type 0 means that none was named.
    bool named = !Q_str_isempty(path) || type != 0;
    if (!named || (txn->flags & O_FLAG_GUIONLY) != 0) {
        Q_free(path);
        Q_free(key);
        // The two refusals are told apart here. A named terminal gets into this branch only
        // through GUIONLY, so that is an invalid use; with no terminal and no GUIONLY the
        // parameters are missing. For example, path "" and type 0 without the flag gives
        // O_ERR_MISSING_PARAM, and the same request with the flag gives O_ERR_INVALID_USE.
        if ((txn->action & O_ACTIONS_DEVICE_ONLY) != 0) {
            if (named || (txn->flags & O_FLAG_GUIONLY) != 0) {
                o_txn_set_result(txn, O_ERR_INVALID_USE,
                                 "GUIONLY flag cannot be used with o_actions that require a device");
            } else {
                o_txn_set_result(txn, O_ERR_MISSING_PARAM,
                                 "Missing parameter: o_device and o_devicetype must be specified for this "
                                 "o_action");
            }
            return Q_SM_ERROR;
        }
        // Without a terminal the action runs on the operator dialog.
        return Q_SM_DONE;
    }
    // The mark is taken under this transaction's id before the registry is asked for a handle, so
    // a request refused as busy leaves the handle alone.
    if (!o_devices_inuse_mark(key, txn->o_id.c_str(), false)) {
        o_txn_set_device_inuse_error(txn, key);
        Q_free(path);
        Q_free(key);
        return Q_SM_ERROR;
    }
    // The dialog is claimed here too, before the terminal is touched (Verify
    // - GUI takes it again as its holder): a request refused for the dialog
    // lets the terminal go at once, so the lane's retry with deviceonly finds
    // it free instead of held by the refused request until its terminal's
    // wind-down ends.
    if (txn->gui_with_device && (txn->flags & O_FLAG_DEVICEONLY) == 0 && o_gui_features() != 0) {
        if (!o_devices_inuse_mark_gui(txn)) {
            // The release names this transaction's id as well as the key, matching the mark taken
            // just above.
            o_devices_inuse_unmark_if(key, txn->o_id.c_str());
            o_txn_set_result(txn, O_ERR_DEVICE_INUSE, "GUI is currently in use by another caller");
            Q_free(path);
            Q_free(key);
            return Q_SM_ERROR;
        }
        // Set only once the claim has succeeded; vg_show looks at it before it touches the dialog.
        txn->gui_claimed = true;
    }
    // The registry calls below receive nothing but the transaction, so the id, type and connection
    // are stored in it first. After this copy the key can be freed, while the path is still needed
    // for o_device_create.
    txn->device_id = key;
    txn->device_type = static_cast<int>(type);
    txn->device_conn = static_cast<int>(conn);
    Q_free(key);
    QD_t *handle = o_devices_get_device(txn);
    if (handle != nullptr) {
        txn->device = handle;
        if ((txn->action & O_ACTION_DEVICELOAD) != 0) {
            // A device load always starts from a fresh handle (state 6
            // drops this one from the registry, so state 7 creates it).
            Q_free(path);
            *next = VerifyDevice::DestroyToRetry;
            return Q_SM_NEXT;
        }
        // Tells later steps that the handle came from the registry and may already be open;
        // st_open copes with that case through QD_RESULT_ALREADYOPEN.
        txn->device_reused = true;
    } else {
        // A new handle is entered in the registry only after creation succeeded, so a failed
        // create leaves no null entry behind.
        handle = o_device_create(conn, type, path);
        if (handle == nullptr) {
            o_logging_log(O_LOG_ERROR, txn->tranid, O_LOGID_TRAN, "Failed to create device %s",
                          txn->device_id.c_str());
            o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Could not open device: create failed");
            Q_free(path);
            return Q_SM_ERROR;
        }
        txn->device = handle;
        o_devices_set_device(txn, handle);
    }
    Q_free(path);
    log_txn(O_LOG_CONN, txn, "[DEV 0x%llX] DEVICE '%s' - ASSOCIATED", txn->device, txn->device_id.c_str());
    // Comes last, since it works on the transaction's device, which both branches above have set
    // by now.
    o_devices_enable_logging(txn);
    return Q_SM_NEXT;
}

// The merchant's language becomes the terminal's default, and the current language follows the
// request only when o_language is filled. A request without it therefore puts the current language
// back to the merchant's, even if an earlier customer used another.
void set_languages(o_txn_t *txn) {
    int merch = o_get_display_language_merch(txn);
    QD_dev_set_default_language(txn->device, static_cast<QD_lang_t>(merch));
    int cur = !Q_str_isempty(req(txn, "o_language")) ? o_get_display_language(txn) : merch;
    QD_dev_set_current_language(txn->device, static_cast<QD_lang_t>(cur));
}

// 3 and 8: the default next is the wait state.
int st_open(void *data, uint64_t *next) {
    // Starts the open without waiting for it. The four outcomes are: already open, which goes
    // straight to reading the information; started, which falls through to the wait state;
    // unsupported connection; and other failures, whose text comes from err. The last two go to
    // Fail and not to CloseDevice, as no open was started.
    o_txn_t *txn = X(data);
    // Room for the refusal that names the file a caller may not open.
    char err[256] = "";
    // Who may open the terminal is set on the handle before QD_open, and again on the second
    // attempt, because by then the handle may be a newly created one.
    if (txn->open_for_any) {
        QD_set_open_for_any(txn->device);
    } else {
        QD_set_open_for(txn->device, txn->open_for_uid);
    }
    // The completion arrives through o_devices_event_done with this transaction as its argument,
    // so the transaction has to outlive the request. What err holds belongs to this immediate
    // call; the later outcome is read by st_open_result or st_reopen_result.
    QD_result_t rc = QD_open(txn->device, o_devices_event_done, txn, err, sizeof err);
    if (rc == QD_RESULT_ALREADYOPEN) {
        *next = VerifyDevice::ReadTermInfo;
    } else if (rc == QD_RESULT_SUCCESS) {
        // Done for a newly started open only. A terminal that was already open jumps past this and
        // keeps the languages it has.
        set_languages(txn);
    } else if (rc == QD_RESULT_DEVICECONNUNSUPPORTED) {
        o_txn_set_result(txn, O_ERR_INVALID_USE,
                         "Could not open device: does not support requested connectivity type");
        *next = VerifyDevice::Fail;
    } else {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Could not open device: %s", err);
        *next = VerifyDevice::Fail;
    }
    return Q_SM_NEXT;
}

// 5
int st_open_result(void *data, uint64_t *next) {
    // Reads the outcome the wait state waited for. A swap leads through DestroyToRetry to
    // SetUpAgain and OpenAgain, success skips states 6 to 10, and anything else closes the device
    // and ends in an error.
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == QD_RESULT_DEVICE_SWAPPED) {
        // Another terminal answers: it owes every load, and it is opened
        // afresh under its own serial number.
        txn->loads_needed = 15;
        o_devices_set_device_sid(txn, r.get("serialnum"));
        // SetUpAgain marks the same device once more, so the mark from the first pass is given
        // back before going there.
        o_devices_inuse_unmark(txn->device_id.c_str());
        *next = VerifyDevice::DestroyToRetry;
    } else if (r.code == QD_RESULT_SUCCESS) {
        *next = VerifyDevice::ReadTermInfo;
    } else {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Could not open device: (%s) %s", r.name(),
                         r.error().c_str());
        *next = VerifyDevice::CloseDevice;
    }
    return Q_SM_NEXT;
}

// 10
int st_reopen_result(void *data, uint64_t *next) {
    // The second attempt is the last. A swap reported here counts as a failure like other codes,
    // which keeps a terminal that reports one on every open from sending the flow round in
    // circles. On success the flow simply moves on to ReadTermInfo.
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Could not open device r: (%s) %s", r.name(),
                         r.error().c_str());
        *next = VerifyDevice::CloseDevice;
    }
    return Q_SM_NEXT;
}

// 11
int post_terminfo(void *, int sub_status, uint64_t *next) {
    // Turns a failed sub-flow into a jump to Fail, which ends the machine with an error. The error
    // text set inside the sub-flow is left as it is.
    if (sub_status != Q_SM_DONE) {
        *next = VerifyDevice::Fail;
    }
    return Q_SM_NEXT;
}

// 12
bool pre_record_open(void *data, int *, uint64_t *) {
    // Set before the database work, so the transaction counts the terminal as open even if
    // recording it fails.
    X(data)->device_opened = true;
    return true;
}

// 13
int st_terminal_data(void *data, uint64_t *) {
    // Compares the request with device_caps, which the information sub-flow filled, so it cannot
    // run before state 11. The first check that fails decides the error the caller sees.
    o_txn_t *txn = X(data);
    if ((txn->flags & O_FLAG_GUIONLY) != 0 || (txn->action & O_ACTION_STANDALONE) != 0) {
        return Q_SM_NEXT;
    }
    // Capabilities that were missing or unreadable were stored as 0, so such a terminal is refused
    // KEY entry here.
    if ((txn->flags & O_FLAG_KEY) != 0 && (txn->device_caps & QD_CAP_KEY) == 0) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "o_devicetype provided does not support KEY entry");
        return Q_SM_ERROR;
    }
    char err[256] = "";
    if (!o_merchinfo_verifyperms(txn, err, sizeof err)) {
        // The text goes through "%s" and not in as the format itself, so a percent sign in it is
        // printed and not interpreted.
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "%s", err);
        return Q_SM_ERROR;
    }
    if ((txn->action & O_ACTION_PASSTHROUGHMAC) != 0 && (txn->device_caps & QD_CAP_MAC) == 0) {
        o_txn_set_result(txn, O_ERR_INVALID_USE, "MACing is required but device cannot perform MACing");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// 16
bool pre_verify_load(void *data, int *status, uint64_t *) {
    // A standalone action skips the load check. Returning false keeps the sub-flow from starting,
    // and the status written here stands in for its result, so the flow goes on to RecordUser.
    if ((X(data)->action & O_ACTION_STANDALONE) != 0) {
        *status = Q_SM_NEXT;
        return false;
    }
    return true;
}

// 17
bool pre_record_userid(void *data, int *, uint64_t *) {
    // The database sub-flow is a general one that calls whatever the transaction holds, so the
    // callback has to be put in place just before it starts.
    X(data)->db_check_cb = record_userid;
    return true;
}

// Ends the whole machine successfully whatever the sub-flow returned. Without this hook the flow
// would run on from RecordUser into Fail, the state that follows it.
int post_done(void *, int, uint64_t *) {
    return Q_SM_DONE;
}

// 18
int st_fail(void *, uint64_t *) {
    // Sets no error text: the states that jump here have stored their result already.
    return Q_SM_ERROR;
}

// 19
bool pre_close(void *data, int *status, uint64_t *) {
    // A handle already flagged for destruction is not closed here. The sub-flow is skipped and the
    // machine still ends in an error, just as it does after a close.
    if (X(data)->device_destroy) {
        *status = Q_SM_ERROR;
        return false;
    }
    return true;
}

// Even a successful close ends in an error, because this state is entered only after an open has
// failed. The result stored by st_open_result or st_reopen_result is what the caller should see.
int post_error(void *, int, uint64_t *) {
    return Q_SM_ERROR;
}

/* ---- "Reading terminal information" ---- */

int ti_info(void *data, uint64_t *) {
    // Only sends the request; ti_process_info reads the answer after the wait state.
    o_txn_t *txn = X(data);
    return QD_dev_info(txn->device, o_devices_event_done, txn) == QD_RESULT_SUCCESS ? Q_SM_NEXT : Q_SM_ERROR;
}

// Replaces the transaction's terminal information with its own copy of the answer, then files the
// terminal under its trimmed serial number. A missing serial number is stored as an empty string
// and not refused yet; ti_process_caps decides whether that is acceptable.
int ti_process_info(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Could not get terminal data");
        return Q_SM_ERROR;
    }
    char *serial = Q_strdup_trim(r.get("serialnum") != nullptr ? r.get("serialnum") : "");
    // The transaction owns this dictionary, so the one from an earlier read is freed before the
    // pointer is overwritten.
    Q_hash_dict_destroy(txn->terminfo);
    txn->terminfo =
        r.res != nullptr ? Q_hash_dict_duplicate(r.res) : Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    // Stored after the copy was made, so that the trimmed serial replaces the raw one. With " 1234
    // " in the answer, both the dictionary and the device's key work with "1234".
    Q_hash_dict_insert(txn->terminfo, "serialnum", serial != nullptr ? serial : "");
    o_devices_set_device_sid(txn, serial != nullptr ? serial : "");
    Q_free(serial);
    return Q_SM_NEXT;
}

// Asked for after the information, so that the serial number is in terminfo by the time the
// capabilities are judged.
int ti_caps(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    QD_result_t rc = QD_dev_capabilities(txn->device, o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Could not get device capabilities, %s",
                         QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int ti_process_caps(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Could not get device capabilities");
        return Q_SM_ERROR;
    }
    const char *caps = r.get("capabilities");
    // The capabilities come as a decimal string holding a bit mask: "6" sets bits 0x2 and 0x4. An
    // absent or non-numeric value becomes 0, and bits above the lower 32 are dropped.
    txn->device_caps = static_cast<uint32_t>(caps != nullptr ? strtoull(caps, nullptr, 10) : 0);
    // A card reader must name itself: its serial number keys the terminal's
    // row, load state and MAC keys, which two terminals must never share.
    // The check waits for the capabilities of this terminal.
    const char *serial = txn->terminfo != nullptr ? Q_hash_dict_get(txn->terminfo, "serialnum") : nullptr;
    // A terminal with none of the three reader bits passes without a serial number; a single one
    // of them is enough to require it.
    if (Q_str_isempty(serial) && (txn->device_caps & (QD_CAP_EMV | QD_CAP_TAP | QD_CAP_MSR)) != 0) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "No serial number found");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

/* ---- "Recording device is open" ---- */

bool pre_record_trans(void *data, int *, uint64_t *) {
    // Hands record_open to the general database sub-flow, which calls it with an SQL transaction.
    // record_userid uses the other callback field and gets no such transaction.
    X(data)->db_trans_cb = record_open;
    return true;
}

/* ---- "Verify loading data" ---- */

int vl_start(void *data, uint64_t *) {
    // Returning done ends the sub-flow without the two load steps, and verification carries on.
    // That happens for actions outside the load mask, and for input requests unless their input
    // type is 4.
    o_txn_t *txn = X(data);
    if ((txn->action & O_ACTIONS_LOAD_NEEDING) == 0) {
        return Q_SM_DONE;
    }
    if ((txn->action & O_ACTION_REQINPUT) != 0 && o_inputtype_from_str(req(txn, "o_inputtype")) != 4) {
        return Q_SM_DONE;
    }
    return Q_SM_NEXT;
}

/* ---- "Verify - GUI" ---- */

int vg_start(void *data, uint64_t *) {
    // Decides whether the dialog takes part at all. Done means the action goes on without it, next
    // means it has to be claimed, and an error means that the request depends on a dialog this
    // build or setup does not offer.
    o_txn_t *txn = X(data);
    if ((txn->flags & O_FLAG_DEVICEONLY) != 0) {
        return Q_SM_DONE;
    }
    if (o_gui_features() != 0) {
        return Q_SM_NEXT;
    }
    if ((txn->flags & O_FLAG_GUIONLY) != 0) {
        o_txn_set_result(txn, O_ERR_INVALID_USE, "GUI only requested but GUI not supported");
        return Q_SM_ERROR;
    }
    // Reached only without dialog support and without GUIONLY. With no terminal either, nothing is
    // left for such an action to run on; with a terminal it goes on there.
    if (txn->device == nullptr && (txn->action & O_ACTIONS_GUI_CAPABLE) != 0) {
        o_txn_set_result(txn, O_ERR_INVALID_USE, "GUI does not support this action");
        return Q_SM_ERROR;
    }
    return Q_SM_DONE;
}

int vg_verifying(void *data, uint64_t *next) {
    // Claims the dialog and then, if the card is to be entered on it, checks that it can take that
    // kind of entry.
    o_txn_t *txn = X(data);
    if (!o_devices_inuse_mark_gui(txn)) {
        o_txn_set_result(txn, O_ERR_DEVICE_INUSE, "GUI is currently in use by another caller");
        return Q_SM_ERROR;
    }
    txn->gui_claimed = true;
    *next = VerifyGui::ShowGui;
    // With a terminal present the entry happens there, so the dialog's entry features do not
    // matter and it is only shown.
    if (txn->device != nullptr && (txn->flags & O_FLAG_GUIONLY) == 0) {
        return Q_SM_NEXT;
    }
    unsigned features = o_gui_features();
    // Feature bit 0x2 stands for keyed entry and 0x1 for swiping. With features 0x1, for example,
    // a request with the KEY flag is refused and one without it passes.
    if ((txn->flags & O_FLAG_KEY) != 0) {
        if ((features & 0x2) == 0) {
            o_txn_set_result(txn, O_ERR_INVALID_PARAM, "GUI does not support KEY entry");
            return Q_SM_ERROR;
        }
        // The mere presence of o_foodamount is enough for the refusal; its value is not looked at,
        // so "0.00" is refused too.
        if (req(txn, "o_foodamount") != nullptr) {
            o_txn_set_result(txn, O_ERR_INVALID_PARAM, "GUI does not support EBT FS qualified KEYED entry");
            return Q_SM_ERROR;
        }
        return Q_SM_NEXT;
    }
    if ((features & 0x1) == 0) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "GUI does not support SWIPE entry");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Touches the dialog only while this transaction holds it, so that another caller's dialog is not
// reset.
int vg_show(void *data, uint64_t *) {
    if (X(data)->gui_claimed) {
        o_gui_reset();
        o_gui_show();
        o_gui_show_status();
    }
    return Q_SM_NEXT;
}

// The terminal's row: its own key, or the row an earlier version stored
// with the device type in another letter case ("SN:Ingenico_RBA"), which
// keeps its load and its MAC key slot.  The serial part must match exactly.
// Empty when there is none.
std::string stored_sid(Q_sql_trans_t *sqltrans, const std::string &sid, Q_sql_error_t *rc) {
    // The SQL comparison ignores letter case over the whole key, so it can also return rows whose
    // serial part differs in case. The loop below sorts those out.
    auto s = ordanel::sql::stmt("SELECT \"sid\" FROM \"terminal\" WHERE \"sid\" = ? COLLATE NOCASE");
    Q_sql_stmt_bind_text(s.get(), sid.c_str());
    *rc = Q_sql_trans_execute(sqltrans, s.get());
    // The last colon splits the key, so a serial number that itself contains colons stays whole.
    size_t colon = sid.rfind(':');
    std::string found;
    while (!Q_sql_error_is_error(*rc) && Q_sql_stmt_fetch(s.get())) {
        const char *row = Q_sql_stmt_result_get_text(s.get(), 0);
        if (row == nullptr) {
            continue;
        }
        // An exact match wins at once. Otherwise the loop reads on to the end, because the exact
        // row may come after one that differs in case.
        if (sid == row) {
            return sid;
        }
        // Compares up to and including the colon. For sid "12a:ingenico_rba" the first 4
        // characters count: row "12a:Ingenico_RBA" is taken, row "12A:Ingenico_RBA" is not. The
        // first such row is kept, and a key without a colon can only match exactly.
        if (found.empty() && colon != std::string::npos && strncmp(row, sid.c_str(), colon + 1) == 0) {
            found = row;
        }
    }
    return found;
}

} // namespace

// Finds or creates the terminal's row and stamps the open time, all within the caller's SQL
// transaction. Each step runs only if the one before it succeeded, and the first error is
// returned.
Q_sql_error_t record_open(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_sql_error_t rc = Q_SQL_ERROR_NONE;
    {
        std::string row = stored_sid(sqltrans, txn->device_sid, &rc);
        if (!row.empty() && row != txn->device_sid) {
            ordanel::flow::tlog(O_LOG_DEBUG, txn, "Terminal '%s' found as '%s'", txn->device_sid.c_str(),
                                row.c_str());
            // From here on the transaction uses the stored spelling, so the update below and
            // record_userid later hit the same row. Without this they would match no row, since
            // their comparison is exact.
            txn->device_sid = row;
        }
        // An empty row means "not found" only if the query worked, so the error is checked first;
        // otherwise a failed lookup would lead to an insert.
        if (!Q_sql_error_is_error(rc) && row.empty()) {
            auto ins = ordanel::sql::stmt("INSERT INTO \"terminal\" (\"sid\") VALUES (?)");
            Q_sql_stmt_bind_text(ins.get(), txn->device_sid.c_str());
            rc = Q_sql_trans_execute(sqltrans, ins.get());
        }
    }
    if (!Q_sql_error_is_error(rc)) {
        auto up = ordanel::sql::stmt("UPDATE \"terminal\" SET \"last_open_ts\" = ? WHERE \"sid\" = ?");
        Q_sql_stmt_bind_int64(up.get(), Q_time());
        Q_sql_stmt_bind_text(up.get(), txn->device_sid.c_str());
        rc = Q_sql_trans_execute(sqltrans, up.get());
    }
    // Fills in the general message only if the caller gave a buffer and nothing more specific is
    // in it yet. The buffer therefore has to start out as an empty string.
    if (Q_sql_error_is_error(rc) && err != nullptr && errlen > 0 && err[0] == '\0') {
        ordanel::sql::seterr(err, errlen, "Failed to record device open time");
    }
    return rc;
}

bool record_userid(o_txn_t *txn) {
    // Matches on device_sid as record_open left it, so it has to run after the open was recorded.
    auto s = ordanel::sql::stmt("UPDATE \"terminal\" SET \"userid\" = ? WHERE \"sid\" = ?");
    Q_sql_stmt_bind_int32(s.get(), txn->userid);
    Q_sql_stmt_bind_text(s.get(), txn->device_sid.c_str());
    // Who last used the terminal is a hint only: its failure fails nothing.
    Q_sql_connpool_execute(db_conn, s.get());
    return true;
}

Q_state_machine_t *o_create_state_machine_read_terminfo(void) {
    // Two rounds of request, wait and read. The waits cannot be dropped: the read steps take the
    // result that the device event delivered.
    const uint64_t st = O_STAGE_DEVICEOPEN;
    Q_state_machine_t *sm = machine("Reading terminal information", ReadTermInfo::name, Q_SM_FLAG_FLOW, st);
    add(sm, ReadTermInfo::RequestInfo, st, "Getting terminal information", ti_info);
    add(sm, ReadTermInfo::AwaitInfo, st, "Getting terminal information", wait_device);
    add(sm, ReadTermInfo::ReadInfo, st, "Processing terminal information", ti_process_info);
    add(sm, ReadTermInfo::RequestCaps, st, "Getting terminal capabilities", ti_caps);
    add(sm, ReadTermInfo::AwaitCaps, st, "Getting terminal capabilities", wait_device);
    add(sm, ReadTermInfo::ReadCaps, st, "Getting terminal capabilities", ti_process_caps);
    return sm;
}

Q_state_machine_t *o_create_state_machine_record_device_open(void) {
    const uint64_t st = O_STAGE_DEVICEOPEN;
    Q_state_machine_t *sm = machine("Recording device is open", RecordOpen::name, Q_SM_FLAG_FLOW, st);
    // Wraps the general database sub-flow; pre_record_trans chooses what it runs.
    add_sub(sm, RecordOpen::RecordOpen, st, "Recording device is opened", o_create_state_machine_db_query(),
            pre_record_trans);
    return sm;
}

Q_state_machine_t *o_create_state_machine_verify_device_load(void) {
    const uint64_t st = O_STAGE_DEVICEOPEN;
    Q_state_machine_t *sm = machine("Verify loading data", VerifyLoad::name, Q_SM_FLAG_FLOW, st);
    // The start step guards the two sub-flows after it, so an action that needs no load never
    // enters them.
    add(sm, VerifyLoad::Start, st, "Verify loading data", vl_start);
    add_sub(sm, VerifyLoad::CheckLoadNeeded, st, "Checking if device needs loading",
            o_create_state_machine_device_loadtype_needed());
    add_sub(sm, VerifyLoad::SetLoadData, st, "Setting device loading data",
            o_create_state_machine_device_set_ld());
    return sm;
}

Q_state_machine_t *o_create_state_machine_verify_gui(void) {
    // Unlike the other machines here, this one is given no device-open stage, as it can run
    // without a terminal.
    Q_state_machine_t *sm = machine("Verify - GUI", VerifyGui::name, Q_SM_FLAG_FLOW);
    add(sm, VerifyGui::Start, "Starting", vg_start);
    add(sm, VerifyGui::Verify, "Verifying", vg_verifying);
    add(sm, VerifyGui::ShowGui, "Showing GUI", vg_show);
    return sm;
}

Q_state_machine_t *o_create_state_machine_verify_device(void) {
    const uint64_t st = O_STAGE_DEVICEOPEN;
    // Unless a handler names another state, next leads to the one that follows, so the order of
    // these entries is the normal path. States 6 to 10 are a detour for a swap or a device load,
    // and 11 is where a reused, a first-time and a reopened terminal meet. Fail and CloseDevice
    // come after RecordUser and are reached only by a jump.
    Q_state_machine_t *sm = machine("Verify - device", VerifyDevice::name, Q_SM_FLAG_FLOW, st);
    add(sm, VerifyDevice::Verify, st, "Verifying device", st_verifying);
    add(sm, VerifyDevice::SetUp, st, "Setting up device", st_setup);
    add(sm, VerifyDevice::Open, st, "Opening device", st_open);
    add(sm, VerifyDevice::AwaitOpen, st, "Opening device", wait_device);
    add(sm, VerifyDevice::ReadOpen, st, "Opening device", st_open_result);
    add_sub(sm, VerifyDevice::DestroyToRetry, st, "Retrying to open device",
            o_create_state_machine_device_destroy());
    // The same handlers as in states 2 and 3 serve again, so a change to st_setup or st_open
    // affects both attempts. Only the reading of the result differs.
    add(sm, VerifyDevice::SetUpAgain, st, "Setting up device", st_setup);
    add(sm, VerifyDevice::OpenAgain, st, "Opening device", st_open);
    add(sm, VerifyDevice::AwaitReopen, st, "Opening device", wait_device);
    add(sm, VerifyDevice::ReadReopen, st, "Opening device", st_reopen_result);
    add_sub(sm, VerifyDevice::ReadTermInfo, st, "Getting terminal information",
            o_create_state_machine_read_terminfo(), nullptr, post_terminfo);
    add_sub(sm, VerifyDevice::RecordOpen, st, "Recording device is opened",
            o_create_state_machine_record_device_open(), pre_record_open);
    add(sm, VerifyDevice::VerifyTermData, st, "Verify terminal data", st_terminal_data);
    add_sub(sm, VerifyDevice::SetDatetime, st, "Setting device date and time",
            o_create_state_machine_device_set_datetime());
    add_sub(sm, VerifyDevice::VerifyLoad, st, "Verifying device loading data",
            o_create_state_machine_verify_device_load(), pre_verify_load);
    add_sub(sm, VerifyDevice::RecordUser, st, "Finishing device verification",
            o_create_state_machine_db_query(), pre_record_userid, post_done);
    add(sm, VerifyDevice::Fail, st, "Finishing device verification", st_fail);
    add_sub(sm, VerifyDevice::CloseDevice, st, "Closing device", o_create_state_machine_device_close(),
            pre_close, post_error);
    return sm;
}
