// The EPE driver's uploads and reboot: one file put into the terminal's
// file store, a software package (a tar archive of a manifest and RPM
// packages that the terminal installs), a signed card-number whitelist,
// and the reboot those end in.  Every upload first clears the terminal's
// package area, so files a failed upload left there are not installed
// with the next package.
#include "epe/epe_flows_int.h"

#include <corlane/codec.h>
#include <corlane/dict.h>

#include <strings.h>

#include <cstring>
#include <string>

namespace {

// The states of the package-upload machine.
#define EPE_PACKAGE_STATES(S)                                                                                \
    S(CLEAR, 3)                                                                                              \
    S(CHECK, 4)                                                                                              \
    S(SEND, 5)                                                                                               \
    S(LOAD_RECEIVE, 6)                                                                                       \
    S(INSTALL, 7)                                                                                            \
    S(INSTALL_RECEIVE, 8)
// These ids tie flow_upload_package to package_load_receive, which jumps back to
// epe_package::SEND, so a state must keep one id in both places.
Q_SM_STATES(epe_package, EPE_PACKAGE_STATES)
#undef EPE_PACKAGE_STATES

// The states of the whitelist machine.
#define EPE_WHITELIST_STATES(S)                                                                              \
    S(LOAD, 1)                                                                                               \
    S(REBOOT, 2)
Q_SM_STATES(epe_whitelist, EPE_WHITELIST_STATES)
#undef EPE_WHITELIST_STATES

// The states of the upload-clear machine.
#define EPE_UPLOAD_CLEAR_STATES(S)                                                                           \
    S(REQUEST, 1)                                                                                            \
    S(RECEIVE, 2)
Q_SM_STATES(epe_upload_clear, EPE_UPLOAD_CLEAR_STATES)
#undef EPE_UPLOAD_CLEAR_STATES

// The states of the reboot machine.
#define EPE_REBOOT_STATES(S)                                                                                 \
    S(MESSAGE, 1)                                                                                            \
    S(REQUEST, 2)                                                                                            \
    S(RECEIVE, 3)
Q_SM_STATES(epe_reboot, EPE_REBOOT_STATES)
#undef EPE_REBOOT_STATES

// The states of the file-upload machine.
#define EPE_UPLOAD_FILE_STATES(S)                                                                            \
    S(CLEAR, 1)                                                                                              \
    S(REQUEST, 2)                                                                                            \
    S(RECEIVE, 3)                                                                                            \
    S(REBOOT, 4)
Q_SM_STATES(epe_upload_file, EPE_UPLOAD_FILE_STATES)
#undef EPE_UPLOAD_FILE_STATES

std::string key_text(QD_t *h, uint64_t key) {
    // The text is copied, so a caller can go on using it after the key is overwritten, as
    // whitelist_pre does with EPE_FILE_PATH. A missing key and an empty text both come back as "".
    const char *v = Q_hash_multi_u64_get_str_direct(h->driver_state, key);
    return v != nullptr ? v : "";
}

// Reads a plain reply; *ok tells whether its "response" is "0".  Answers the
// state's status when the reply is not (fully) there.
int receive_ok(QD_t *h, uint64_t *next, const char *descr, bool *ok, std::string *text = nullptr) {
    // A true *ok needs both a complete reply and a good "response", so callers look at the
    // returned status first and at *ok only after EPE_SENT.
    QD_epe_response_t r = QD_epe_receive(h, next, true, descr);
    int out = r.result;
    *ok = out == EPE_SENT && epe::response_ok(r);
    // Without a parsed reply the caller's text stays as it was. With one, a missing or empty
    // "responseText" becomes "unknown error", so the log line still has a reason in it.
    if (text != nullptr && r.values != nullptr) {
        const char *t = Q_hash_dict_get(r.values, "responseText");
        *text = t != nullptr && *t != '\0' ? t : "unknown error";
    }
    // The clean-up comes last because t points into r.values; the text has been copied out by
    // then.
    QD_epe_response_clean(&r);
    return out;
}

// ---- package clear ----

int clear_request(void *d, uint64_t *next) {
    return epe::sent(
        QD_epe_send_get(epe::dev(d), next, "package/clear", nullptr, EPE_REPLY_MS, "clear old files"));
}

// Unlike receive_ok, this does not look at the "response" value: the result of the receive alone
// decides whether the flow goes on.
int clear_receive(void *d, uint64_t *next) {
    return epe::sent(QD_epe_receive_discard(epe::dev(d), next, true, "clear old files response"));
}

// ---- one file ----

int file_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    const void *data = nullptr;
    size_t len = 0;
    uint64_t stated = 0;
    // The path, the data and the stated length must all be in driver_state before this state runs.
    // The caller or a pre hook such as whitelist_pre puts them there, and a missing one ends the
    // upload before anything is sent.
    std::string path = key_text(h, EPE_FILE_PATH);
    if (path.empty()) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "invalid params (file name missing)");
        return Q_SM_ERROR;
    }
    if (!Q_hash_multi_u64_get_bytes(h->driver_state, EPE_FILE_DATA, &data, &len)) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "invalid params (file data missing)");
        return Q_SM_ERROR;
    }
    if (!Q_hash_multi_u64_get_uint(h->driver_state, EPE_FILE_LEN, &stated)) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "invalid params (file data length missing)");
        return Q_SM_ERROR;
    }
    // The smaller of the held and the stated length is sent, so the upload cannot read past the
    // buffer. With 5000 bytes held, a stated 4096 sends 4096 and a stated 6000 sends 5000.
    return epe::sent(QD_epe_send_file_put_raw(h, next, path.c_str(), data, len < stated ? len : stated,
                                              EPE_REPLY_MS, "upload file"));
}

int file_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    bool ok = false;
    int r = receive_ok(h, next, "upload file response", &ok);
    // Here the reply is not complete or the receive failed, so ok says nothing yet and the status
    // is passed on through epe::sent.
    if (r != EPE_SENT) {
        return epe::sent(r);
    }
    std::string path = key_text(h, EPE_FILE_PATH);
    if (!ok) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "failed to upload file %s", path.c_str());
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "Uploaded file: %s", path.c_str());
    return Q_SM_NEXT;
}

// The terminal shows a new background only after a restart.
bool file_reboot_pre(void *d, int *status, uint64_t *) {
    QD_t *h = epe::dev(d);
    // The match is on the end of the path and ignores case: "pinpad/files/welcome.png" reboots,
    // "pinpad/files/WhiteList.xml" does not. Returning false with Q_SM_DONE skips the reboot flow
    // and ends the upload as a success.
    if (!QD_epe_ends_with_nocase(Q_hash_multi_u64_get_str_direct(h->driver_state, EPE_FILE_PATH),
                                 "files/Welcome.png")) {
        *status = Q_SM_DONE;
        return false;
    }
    QD_mark_auto_reboot(h, nullptr, nullptr);
    return true;
}

// ---- package ----

const char *const package_endings[] = {"manifest.xml", "manifest.xml.sig", ".rpm"};

// Which package file a name is: 0 manifest, 1 its signature, 2 an RPM, -1
// none.
int package_kind(const char *name) {
    // The index is the kind, so package_endings must keep the same order as found and have in
    // package_check, and the bound must match its length. Only the end of the name counts:
    // "pkg/manifest.xml" is 0 and "app.RPM" is 2. A name ending in ".sig" cannot match the plain
    // manifest ending, so the test order does not matter.
    for (int i = 0; i < 3; ++i) {
        if (QD_epe_ends_with_nocase(name, package_endings[i])) {
            return i;
        }
    }
    return -1;
}

// The first package file at or after from; the record count when none.
size_t next_package_file(const Q_tar_t *tar, size_t from) {
    // A from equal to the record count is allowed, which lets package_load_receive ask for i + 1
    // after the last record.
    size_t n = Q_tar_num_records(tar);
    for (size_t i = from; i < n; ++i) {
        if (QD_epe_tar_regular(tar, i) && package_kind(Q_tar_get_record_name(tar, i)) >= 0) {
            return i;
        }
    }
    return n;
}

// The archive is borrowed from driver_state and must not be freed by the callers. It is null when
// no archive could be read; package_check tests that once for the states that follow it.
Q_tar_t *tar_of(QD_t *h) {
    return static_cast<Q_tar_t *>(Q_hash_multi_u64_get_ptr_direct(h->driver_state, EPE_TAR));
}

// Looks through the whole archive before the first file goes out, so an incomplete package is
// refused without a single package/load. It then stores the index that package_send starts from.
int package_check(void *d, uint64_t *) {
    QD_t *h = epe::dev(d);
    std::string name = key_text(h, EPE_FILE_PATH);
    if (name.empty()) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "can't load package, filename missing");
        return Q_SM_ERROR;
    }
    Q_tar_t *tar = tar_of(h);
    if (tar == nullptr) {
        QD_epe_log_error(h, QD_RESULT_PARAMNOTSUPPORTED, "can't load package, error reading tar file: %s",
                         name.c_str());
        return Q_SM_ERROR;
    }
    static const char *const found[] = {"loading tar package: have manifest",
                                        "loading tar package: have manifest signature",
                                        "loading tar package: have rpm package"};
    // Indexed by the number package_kind gives. Several RPMs set the same flag, so their count is
    // not checked.
    bool have[3] = {false, false, false};
    QD_dev_log(h, QD_LOG_TRACE, "files in tar package:");
    for (size_t i = 0; i < Q_tar_num_records(tar); ++i) {
        const char *file = Q_tar_get_record_name(tar, i);
        QD_dev_log(h, QD_LOG_TRACE, "file %zu: %s", i, file != nullptr ? file : "");
        int kind = QD_epe_tar_regular(tar, i) ? package_kind(file) : -1;
        if (kind >= 0) {
            QD_dev_log(h, QD_LOG_TRACE, "%s", found[kind]);
            have[kind] = true;
        }
    }
    // The signature is optional: a terminal in development mode installs
    // unsigned packages.
    if (!have[0] || !have[2]) {
        // The signature is listed when it is absent, though its absence alone does not lead here.
        // An archive with just a manifest reports " *manifest.xml.sig *.rpm".
        QD_epe_log_error(h, QD_RESULT_PARAMNOTSUPPORTED, "can't load package, tar was missing files:%s%s%s",
                         have[0] ? "" : " *manifest.xml", have[1] ? "" : " *manifest.xml.sig",
                         have[2] ? "" : " *.rpm");
        return Q_SM_ERROR;
    }
    // The check above found a manifest and an RPM by the same test next_package_file uses, so this
    // index is below the record count and package_send has a record to read.
    Q_hash_multi_u64_insert_uint(h->driver_state, EPE_TAR_INDEX, next_package_file(tar, 0));
    return Q_SM_NEXT;
}

// Gives 0 when no index has been stored, which is how whitelist_pre starts at the first record.
size_t tar_index(QD_t *h) {
    uint64_t i = 0;
    Q_hash_multi_u64_get_uint(h->driver_state, EPE_TAR_INDEX, &i);
    return static_cast<size_t>(i);
}

// Sends the one record EPE_TAR_INDEX names and leaves the index alone, because
// package_load_receive still needs it to name the file in its messages and to find the next one.
int package_send(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // While the pause runs the state answers Q_SM_WAIT and is entered again, so nothing with an
    // effect may stand above this test.
    if (QD_op_delay(h, 50)) {
        return Q_SM_WAIT;
    }
    Q_tar_t *tar = tar_of(h);
    size_t i = tar_index(h);
    size_t len = 0;
    const uint8_t *data = Q_tar_get_record_data(tar, i, &len);
    const char *file = Q_tar_get_record_name(tar, i);
    QD_dev_log(h, QD_LOG_INFO, "Uploading file %s (%zu bytes)", file, len);
    // The name goes into a query string, where a raw "&" would end the parameter: "a&b.rpm" must
    // go out as "a%26b.rpm". The encoded string belongs to this function and is freed once path
    // holds a copy.
    char *enc = Q_url_encode(file, std::strlen(file), false);
    std::string path = std::string("package/load?fileName=") + (enc != nullptr ? enc : "");
    Q_free(enc);
    int r = QD_epe_send_raw(h, next, 4, path.c_str(), EPE_CT_OCTET, data, len, 240000, "load package file");
    return epe::sent(r);
}

// Closes the upload loop: after an accepted file it either sends the machine back to SEND for the
// next one or lets it run on to INSTALL.
int package_load_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    bool ok = false;
    std::string text;
    int r = receive_ok(h, next, "load package file response", &ok, &text);
    if (r != EPE_SENT) {
        return epe::sent(r);
    }
    Q_tar_t *tar = tar_of(h);
    size_t i = tar_index(h);
    int count = static_cast<int>(Q_tar_num_records(tar));
    const char *file = Q_tar_get_record_name(tar, i);
    std::string name = key_text(h, EPE_FILE_PATH);
    if (!ok) {
        // The position counts archive records, not package files. With the records "pkg/",
        // "manifest.xml" and "app.rpm", the manifest has index 1 and is logged as 2 of 3.
        QD_dev_log(h, QD_LOG_INFO, "Upload failed: file %s (%d of %d from %s): %s", file,
                   static_cast<int>(i) + 1, count, name.c_str(), text.c_str());
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Upload failed: %s (file %s)", text.c_str(), file);
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "Uploaded file %s (%d of %d from package %s)", file, static_cast<int>(i) + 1,
               count, name.c_str());
    // In an archive of three records whose last two are package files, i = 1 gives n = 2 and
    // another round; i = 2 gives n = 3, the record count, and the loop ends.
    size_t n = next_package_file(tar, i + 1);
    if (n < Q_tar_num_records(tar)) {
        Q_hash_multi_u64_insert_uint(h->driver_state, EPE_TAR_INDEX, n);
        // Without the reset the pause in package_send would count as already over and the next
        // file would follow at once.
        QD_op_delay_reset(h);
        *next = epe_package::SEND;
    }
    // With *next set this goes to SEND; with it untouched the machine takes the following state,
    // INSTALL.
    return Q_SM_NEXT;
}

// Reached only after the terminal accepted every package file, since a refused one ends the
// machine in package_load_receive.
int install_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_emvstatus_update(h, 6);
    return epe::sent(QD_epe_send_get(h, next, "package/install", nullptr, 240000, "install package"));
}

// The package machine has no reboot state of its own, so on success this last state marks the
// handle for the reboot instead.
int install_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    bool ok = false;
    std::string text;
    int r = receive_ok(h, next, "install package response", &ok, &text);
    if (r != EPE_SENT) {
        return epe::sent(r);
    }
    std::string name = key_text(h, EPE_FILE_PATH);
    if (!ok) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "error installing package from %s: %s", name.c_str(),
                         text.c_str());
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "Successfully installed package from %s", name.c_str());
    // The terminal restarts to install what it took.
    QD_mark_auto_reboot(h, nullptr, nullptr);
    return Q_SM_NEXT;
}

// ---- whitelist ----

bool whitelist_pre(void *d, int *status, uint64_t *next) {
    // Runs before each pass of LOAD. It finds the next whitelist record and puts its path, data
    // and length where file_request reads them, or jumps to REBOOT when no record is left.
    QD_t *h = epe::dev(d);
    // On the first pass this is the archive's name; on later passes it is the path of the file
    // uploaded last, because the loop below overwrites the key.
    if (key_text(h, EPE_FILE_PATH).empty()) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "can't load white list, filename missing");
        *status = Q_SM_ERROR;
        return false;
    }
    Q_tar_t *tar = tar_of(h);
    if (tar == nullptr) {
        QD_epe_log_error(h, QD_RESULT_PARAMNOTSUPPORTED, "can't load white list, error reading tar file: %s",
                         key_text(h, EPE_FILE_PATH).c_str());
        *status = Q_SM_ERROR;
        return false;
    }
    // Resumes behind the record of the previous pass. With "WhiteList.xml", "WhiteList.xml.sig"
    // and "readme", the passes take index 0, then 1, and the third finds nothing.
    for (size_t i = tar_index(h); i < Q_tar_num_records(tar); ++i) {
        const char *file = Q_tar_get_record_name(tar, i);
        // The 13 characters are compared as a prefix, so "whitelist.xml.sig" is taken too, while
        // "dir/WhiteList.xml" is not.
        if (file == nullptr || strncasecmp(file, "WhiteList.xml", 13) != 0) {
            continue;
        }
        size_t len = 0;
        const uint8_t *data = Q_tar_get_record_data(tar, i, &len);
        std::string path = std::string("pinpad/files/") + std::string(file).substr(0, 63);
        Q_hash_multi_u64_insert_str(h->driver_state, EPE_FILE_PATH, path.c_str());
        // An empty record may come without a data pointer; a valid pointer with length 0 stands in
        // for it.
        Q_hash_multi_u64_insert_bytes(h->driver_state, EPE_FILE_DATA,
                                      data != nullptr ? data : reinterpret_cast<const uint8_t *>(""), len);
        // The length must be renewed with the data: file_request sends the smaller of the two, so
        // a shorter length left from an earlier file would cut this one.
        Q_hash_multi_u64_insert_uint(h->driver_state, EPE_FILE_LEN, len);
        // Moving the index on before the upload keeps the next pass from picking the same record
        // again.
        Q_hash_multi_u64_insert_uint(h->driver_state, EPE_TAR_INDEX, i + 1);
        return true;
    }
    // No file is left, so LOAD is skipped and the single reboot for all uploaded files follows.
    QD_mark_auto_reboot(h, nullptr, nullptr);
    *status = Q_SM_NEXT;
    *next = epe_whitelist::REBOOT;
    return false;
}

// Loops back to whitelist_pre after a finished upload. Another status ends the machine, so a
// failed file leads to no reboot.
int whitelist_post(void *, int status, uint64_t *next) {
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    *next = epe_whitelist::LOAD;
    return Q_SM_NEXT;
}

// ---- reboot ----

// The display-message flow makes the text nice itself: the notice goes in
// plain, or it would be quoted twice.
bool reboot_message_pre(void *d, int *, uint64_t *) {
    QD_t *h = epe::dev(d);
    Q_hash_multi_u64_insert_str(h->driver_state, EPE_TEXT, QD_msg_to_string(h->current_lang, 66));
    return true;
}

int reboot_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // Set before the request goes out, so the 15-second delay is already in place when the
    // terminal drops the connection to restart.
    h->first_reconnect_delay_ms = 15000;
    Q_hash_dict_t *q = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(q, "time", "10");
    return epe::sent(QD_epe_send_get(h, next, "platform/restart", q, EPE_REPLY_MS, "request reboot"));
}

int reboot_receive(void *d, uint64_t *next) {
    return epe::sent(QD_epe_receive_discard(epe::dev(d), next, true, "request reboot response"));
}

} // namespace

namespace epe {

// A part shared by the file upload, the package upload and the load, each of which runs it as its
// first step.
Q_state_machine_t *flow_upload_clear() {
    return machine(EPE_FLOW_UPLOAD_CLEAR, "upload clear", epe_upload_clear::name,
                   {{epe_upload_clear::REQUEST, "send package/clear", clear_request},
                    {epe_upload_clear::RECEIVE, "receive package/clear response", clear_receive}});
}

// The notice comes before the request, because a restarting terminal could no longer show it.
Q_state_machine_t *flow_reboot() {
    Q_state_machine_t *m = machine(EPE_FLOW_REBOOT, "reboot", epe_reboot::name);
    add_sub(m, epe_reboot::MESSAGE, "display reboot notification", flow_display_message(),
            reboot_message_pre);
    add(m, epe_reboot::REQUEST, "request reboot", reboot_request);
    add(m, epe_reboot::RECEIVE, "receive reboot response", reboot_receive);
    return m;
}

// Also runs inside the whitelist and load flows, so each file they send through it clears the
// package area again.
Q_state_machine_t *flow_upload_file() {
    Q_state_machine_t *m = machine(EPE_FLOW_FILE_UPLOAD, "upload file", epe_upload_file::name);
    add_sub(m, epe_upload_file::CLEAR, "clear out any leftover package files", flow_upload_clear());
    add(m, epe_upload_file::REQUEST, "upload file", file_request);
    add(m, epe_upload_file::RECEIVE, "upload file response", file_receive);
    add_sub(m, epe_upload_file::REBOOT, "reboot device", flow_reboot(), file_reboot_pre);
    return m;
}

// SEND and LOAD_RECEIVE repeat for each package file. CLEAR stands before CHECK, so the old files
// are gone even when the new archive is then refused.
Q_state_machine_t *flow_upload_package() {
    Q_state_machine_t *m = machine(EPE_FLOW_PACKAGE, "upload package", epe_package::name);
    add_sub(m, epe_package::CLEAR, "clear old package files before new uploads", flow_upload_clear());
    add(m, epe_package::CHECK, "start upload loop", package_check);
    add(m, epe_package::SEND, "send package/load for next file", package_send);
    add(m, epe_package::LOAD_RECEIVE, "receive package/load response", package_load_receive);
    add(m, epe_package::INSTALL, "send package/install", install_request);
    add(m, epe_package::INSTALL_RECEIVE, "receive package/install response", install_receive);
    return m;
}

// The hooks make LOAD a loop over whole file uploads: whitelist_pre picks a file or leaves for
// REBOOT, and whitelist_post returns to LOAD.
Q_state_machine_t *flow_upload_whitelist() {
    Q_state_machine_t *m = machine(EPE_FLOW_WHITELIST, "upload whitelist", epe_whitelist::name);
    add_sub(m, epe_whitelist::LOAD, "load whitelist", flow_upload_file(), whitelist_pre, whitelist_post);
    add_sub(m, epe_whitelist::REBOOT, "reboot device", flow_reboot());
    return m;
}

} // namespace epe
