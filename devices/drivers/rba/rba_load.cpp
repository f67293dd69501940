// Configuring an RBA terminal for payments: the device load (settings, EMV
// AID processing, the EMV configuration files, the contactless switch, the
// load identifier and forms), the E2E key package, MAC generation and
// verification, the stored credentials and the load identifier read.
#include "rba/rba_flows.h"

#include "messaging.h"

#include <corlane/codec.h>
#include <corlane/text.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace rbaf;

namespace {

// The states of the E2E-load machine.
#define RBA_E2E_LOAD_STATES(S)                                                                               \
    S(TYPE, 1)                                                                                               \
    S(RSA, 2)                                                                                                \
    S(DISPLAY_WAIT, 3)
// e2e_type and e2e_loaded choose the state that follows by these ids, through *next.
Q_SM_STATES(rba_e2e_load, RBA_E2E_LOAD_STATES)
#undef RBA_E2E_LOAD_STATES

// The states of the RSA package-load machine.
#define RBA_RSA_LOAD_STATES(S)                                                                               \
    S(VERIFY, 1)                                                                                             \
    S(CHECK_SECURITY, 2)                                                                                     \
    S(SECURITY_ANSWER, 3)                                                                                    \
    S(UPLOAD_SECURITY, 4)                                                                                    \
    S(UPLOAD_SECURITY_DATA, 5)                                                                               \
    S(CHECK_SECBIN, 6)                                                                                       \
    S(SECBIN_ANSWER, 7)                                                                                      \
    S(UPLOAD_SECBIN, 8)                                                                                      \
    S(UPLOAD_SECBIN_DATA, 9)                                                                                 \
    S(CHECK_TERMID, 10)                                                                                      \
    S(TERMID_ANSWER, 11)                                                                                     \
    S(STORE_TERMID, 12)                                                                                      \
    S(TERMID_STORED, 13)                                                                                     \
    S(ENCRYPTION, 14)
Q_SM_STATES(rba_rsa_load, RBA_RSA_LOAD_STATES)
#undef RBA_RSA_LOAD_STATES

// The states of the EMV AID processing configuration.
#define RBA_AID_CONFIG_STATES(S)                                                                             \
    S(START, 1)                                                                                              \
    S(SEND, 2)                                                                                               \
    S(REPLY, 3)
Q_SM_STATES(rba_aid_config, RBA_AID_CONFIG_STATES)
#undef RBA_AID_CONFIG_STATES

// The states of the device load.
#define RBA_LOAD_STATES(S)                                                                                   \
    S(SETTINGS, 1)                                                                                           \
    S(WAIT_MESSAGE, 2)                                                                                       \
    S(EMV_AID, 3)                                                                                            \
    S(EMV_CONTACT, 4)                                                                                        \
    S(EMV_CLESS, 5)                                                                                          \
    S(CLESS, 6)                                                                                              \
    S(LOADID, 7)                                                                                             \
    S(FULL_CHECK, 8)                                                                                         \
    S(FORMS, 9)
Q_SM_STATES(rba_load, RBA_LOAD_STATES)
#undef RBA_LOAD_STATES

// The states of the UPP device load: a card check first, then the same states
// one id further on.
#define UPP_LOAD_STATES(S)                                                                                   \
    S(REMOVE_CARD, 1)                                                                                        \
    S(SETTINGS, 2)                                                                                           \
    S(WAIT_MESSAGE, 3)                                                                                       \
    S(EMV_AID, 4)                                                                                            \
    S(EMV_CONTACT, 5)                                                                                        \
    S(EMV_CLESS, 6)                                                                                          \
    S(CLESS, 7)                                                                                              \
    S(LOADID, 8)                                                                                             \
    S(FULL_CHECK, 9)                                                                                         \
    S(FORMS, 10)
Q_SM_STATES(upp_load, UPP_LOAD_STATES)
#undef UPP_LOAD_STATES

constexpr char GS = RBA_GS;

std::string key_str(QD_t *h, uint64_t key) {
    return str(Q_hash_multi_u64_get_str_direct(st(h), key));
}

void result(QD_t *h, const char *key, const std::string &value) {
    Q_hash_dict_insert(qd::result_dict(h), key, value.c_str());
}

// Gives 0 both for a real '0' and for an answer that is empty or does not start with a digit, so a
// failure text ending in 0 does not prove that the terminal sent one.
unsigned long long status_of(const std::string &body) {
    return !body.empty() && body[0] >= '0' && body[0] <= '9' ? static_cast<unsigned long long>(body[0] - '0')
                                                             : 0ull;
}

// Waits for a "60." answer: `ok` on status 2, else the failure text with
// the status.
int write_answer(QD_t *h, int ok, const char *format) {
    // format is handed on with one unsigned long long, so a caller's text must contain exactly one
    // %llu. Until the answer arrives nothing is changed and the state waits.
    std::string body;
    if (!reply(h, 60, body)) {
        return Q_SM_WAIT;
    }
    if (!body.empty() && body[0] == '2') {
        return ok;
    }
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, format, status_of(body));
    return Q_SM_ERROR;
}

Q_state_machine_t *with_reset_cleanup(void) {
    return QD_dev_rba_cleanup_reset();
}

// Adds a state that carries the reset as its cleanup. The cleanup machine is created and destroyed
// inside this function, so callers have nothing to release.
void add_cleaned(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_cb cb) {
    Q_state_machine_t *cm = with_reset_cleanup();
    add(m, id, descr, cb, cm);
    Q_state_machine_destroy(cm);
}

// Leaves the text under RBA_TEXT for the display flow it precedes, with a built-in wording when
// the device has no message 64. It returns true on each call, so it prepares that flow and never
// skips it.
bool loading_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    const char *text = QD_msg_to_string_dev(h, 64);
    Q_hash_multi_u64_insert_str(st(h), RBA_TEXT, text != nullptr ? text : "LOADING...");
    return true;
}

// ---- E2E key package ----

Q_hash_dict_t *package(QD_t *h) {
    return static_cast<Q_hash_dict_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), RBA_E2E_FIELDS));
}

// Gives an empty string when there is no package. rsa_verify counts an empty piece as missing, so
// the states after it can use the five pieces without testing again.
std::string pkg(QD_t *h, const char *name) {
    Q_hash_dict_t *p = package(h);
    return p != nullptr ? str(Q_hash_dict_get(p, name)) : "";
}

int e2e_type(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Q_hash_dict_t *p = package(h);
    if (p == nullptr || Q_hash_dict_count(p) == 0) {
        QD_dev_rba_set_result(h, QD_RESULT_INVALIDUSE, "E2E package is empty");
        return Q_SM_ERROR;
    }
    std::string type = pkg(h, "keytype");
    if (type.empty()) {
        QD_dev_rba_set_result(h, QD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty");
        return Q_SM_ERROR;
    }
    // The type is compared without regard to letter case, and only this one has a loading flow. A
    // further type would need a state of its own and a branch here that names it in *next.
    if (!Q_str_caseeq(type.c_str(), "IngenicoRSA")) {
        QD_dev_rba_set_result(h, QD_RESULT_PARAMNOTSUPPORTED, "E2E key type (%s) not supported",
                              type.c_str());
        return Q_SM_ERROR;
    }
    *next = rba_e2e_load::RSA;
    return Q_SM_NEXT;
}

int rsa_verify(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_hash_dict_t *p = package(h);
    // Repeated from e2e_type because the RSA flow is also exported by itself and may be run
    // without that state before it.
    if (p == nullptr || Q_hash_dict_count(p) == 0) {
        QD_dev_rba_set_result(h, QD_RESULT_INVALIDUSE, "E2E package is empty");
        return Q_SM_ERROR;
    }
    // The package names the application and its major version.
    const char *app = QD_dev_rba_dialect(h)->name;
    char want[16];
    // The wanted text is the dialect's name and fw / 10000 in at least two digits: 220000 gives
    // 22, and 90000 gives 09.
    std::snprintf(want, sizeof want, "%s%02u", app, QD_dev_rba_data(h)->fw / 10000);
    // An RBA package's version is taken in either letter case; a UPP one
    // must name it exactly.
    std::string ver = pkg(h, "ver");
    bool same = QD_dev_rba_is_upp(h) ? ver == want : Q_str_caseeq(ver.c_str(), want);
    if (!same) {
        QD_dev_rba_set_result(h, QD_RESULT_PARAMNOTSUPPORTED, "E2E Incorrect %s version (%s)", app,
                              ver.c_str());
        return Q_SM_ERROR;
    }
    static const char *const pieces[] = {"KEYID", "SECURITY", "SECBINID", "SECBIN", "TERMID"};
    const char *seen[5];
    bool all = true;
    // Looks at all five pieces before deciding, so that one error text can tell for each whether
    // it was found.
    for (size_t i = 0; i < 5; ++i) {
        bool found = !pkg(h, pieces[i]).empty();
        seen[i] = found ? "found" : "missing";
        all = all && found;
    }
    if (!all) {
        QD_dev_rba_set_result(
            h, QD_RESULT_PARAMNOTSUPPORTED,
            "E2E Package missing pieces: KEYID=%s, SECURITY=%s, SECBINID=%s, SECBIN=%s, TERMID=%s", seen[0],
            seen[1], seen[2], seen[3], seen[4]);
        return Q_SM_ERROR;
    }
    // Must hold before the store step: termid_text fills up to 8 characters but hands anything
    // longer through unchanged.
    if (pkg(h, "TERMID").size() > 8) {
        QD_dev_rba_set_result(h, QD_RESULT_PARAMNOTSUPPORTED, "TERMID cannot exceed 8 characters");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Reads the value of a one-item "61." answer for the group and index asked;
// false when the status is not 2 or the answer is for something else.
bool config_value(const std::string &body, long group, long index, std::string &value) {
    if (body.empty() || body[0] != '2') {
        return false;
    }
    // Position 0 is the status, so the numbers start at 1. For the body 2, 91, GS, 15, GS, ABC the
    // loop reads 91 and 15 and leaves at on the A.
    size_t at = 1;
    long got[2] = {-1, -1};
    for (long &n : got) {
        size_t start = at;
        long v = 0;
        while (at < body.size() && body[at] >= '0' && body[at] <= '9') {
            v = v * 10 + (body[at] - '0');
            ++at;
        }
        // Each number needs at least one digit and one character after it. That character is
        // skipped as the separator whatever it is.
        if (at == start || at >= body.size()) {
            return false;
        }
        n = v;
        ++at; // the separator
    }
    // Compared as numbers, so the zeros that read_request is given, as in "0091", make no
    // difference if the terminal repeats or drops them.
    if (got[0] != group || got[1] != index) {
        return false;
    }
    size_t end = body.find(FS, at);
    // at can equal the body's length when nothing follows the last separator; substr accepts that
    // and the value is empty. An FS ends the value, so later items in the answer are ignored.
    value = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return true;
}

// The length test comes first, so a stored value shorter than the prefix does not match. An empty
// prefix would match anything; matched is kept from that by rsa_verify, which refuses a package
// with empty pieces.
bool begins_nocase(const std::string &value, const std::string &prefix) {
    return value.size() >= prefix.size() &&
           Q_str_caseeq(value.substr(0, prefix.size()).c_str(), prefix.c_str());
}

// The TERMID as the terminal stores it: centred in 8 characters with '0'
// fill, the odd fill character on the left.
std::string termid_text(const std::string &id) {
    if (id.size() >= 8) {
        return id;
    }
    size_t fill = 8 - id.size();
    // Rounding up puts the odd character on the left: "12345" needs 3, so 2 go before and 1 after,
    // giving "00123450".
    size_t left = (fill + 1) / 2;
    return std::string(left, '0') + id + std::string(fill - left, '0');
}

// A full load writes each piece without asking the terminal first, so the three check states jump
// straight to their write states.
bool reload(QD_t *h) {
    return key_bool(h, RBA_FULL_LOAD);
}

std::string read_request(const char *group, const char *index) {
    return std::string("61.") + group + GS + index;
}

int rsa_check_security(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // The stored KEYID is compared only when the encryption type is already 3, the value
    // rsa_encryption sets when a load finishes. With another type SECURITY is uploaded without a
    // look at what the terminal holds.
    if (reload(h) || QD_dev_rba_data(h)->encryption != 3) {
        *next = rba_rsa_load::UPLOAD_SECURITY;
        return Q_SM_NEXT;
    }
    // Without a value in *next the machine goes on to SECURITY_ANSWER, which waits for this read.
    send(h, read_request("0091", "0015"), RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// A read answer whose value begins with the package's value skips its
// write.  A TERMID shorter than 8 is stored centred in '0' fill, so it
// never reads back that way and is written at every load.
int matched(QD_t *h, long group, long index, const char *name, uint64_t skip, uint64_t write,
            uint64_t *next) {
    std::string body;
    if (!reply(h, 61, body)) {
        return Q_SM_WAIT;
    }
    std::string value, want = pkg(h, name);
    // An answer with another status, for another item or in a form that cannot be read is not an
    // error: it counts as different and the piece is written again. The cost of a failed read is
    // therefore an extra write, not a stopped load.
    bool same = config_value(body, group, index, value) && begins_nocase(value, want);
    QD_dev_log(h, QD_LOG_INFO, "E2E %s %s", name, same ? "already stored" : "needs writing");
    *next = same ? skip : write;
    return Q_SM_NEXT;
}

int rsa_security_answer(void *d, uint64_t *next) {
    // 91 and 15 are the item that rsa_check_security asked for; if the two places differ,
    // config_value rejects each answer and SECURITY is uploaded every time. A match jumps over
    // both upload states.
    return matched(dev(d), 91, 15, "KEYID", rba_rsa_load::CHECK_SECBIN, rba_rsa_load::UPLOAD_SECURITY, next);
}

// Decodes the base64 text of a piece and sets it up as the named file; the transfer itself is the
// upload flow in the state after this one. Text that cannot be decoded stops the load before
// anything is sent for that piece.
int prepare_piece(QD_t *h, const char *name, const char *file) {
    std::string text = pkg(h, name);
    size_t len = 0;
    void *bytes = Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, text.c_str(), text.size(), &len);
    if (bytes == nullptr) {
        QD_dev_rba_set_result(h, QD_RESULT_GENERICFAIL, "Could not decode E2E %s", name);
        return Q_SM_ERROR;
    }
    QD_dev_rba_prepare_file_upload_data(h, static_cast<const uint8_t *>(bytes), len, file);
    // The bytes are key material, so they go back through Q_free_secret, which takes the length
    // too. This has to follow the prepare call, which reads them.
    Q_free_secret(bytes, len);
    // Marked before the transfer starts, so the reboot is asked for even when the upload then
    // breaks off part of the way.
    h->needs_reboot = true;
    return Q_SM_NEXT;
}

int rsa_upload_security(void *d, uint64_t *) {
    return prepare_piece(dev(d), "SECURITY", "SECURITY.PGZ");
}

// Runs when either upload flow ends and serves both SECURITY and SECBIN. Q_SM_DONE moves on to the
// next check; any other status becomes a device error that quotes the upload's own error text.
int rsa_uploaded(void *d, int status, uint64_t *) {
    QD_t *h = dev(d);
    if (status == Q_SM_DONE) {
        h->needs_reboot = true;
        return Q_SM_NEXT;
    }
    const char *err = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "error") : nullptr;
    // Taken into a string of its own before the new result is set, because setting it may change
    // the dictionary that err points into.
    std::string why = str(err);
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to upload configuration data: %s", why.c_str());
    return Q_SM_ERROR;
}

// Unlike the check for SECURITY this one does not look at the encryption type: outside a full load
// the stored identifier is read and compared each time.
int rsa_check_secbin(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    if (reload(h)) {
        *next = rba_rsa_load::UPLOAD_SECBIN;
        return Q_SM_NEXT;
    }
    send(h, read_request("0092", "0002"), RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int rsa_secbin_answer(void *d, uint64_t *next) {
    // The package holds an identifier beside the data: SECBINID is what gets compared, SECBIN is
    // what gets uploaded. A match goes on to the TERMID check.
    return matched(dev(d), 92, 2, "SECBINID", rba_rsa_load::CHECK_TERMID, rba_rsa_load::UPLOAD_SECBIN, next);
}

int rsa_upload_secbin(void *d, uint64_t *) {
    return prepare_piece(dev(d), "SECBIN", "SECBIN.PGZ");
}

int rsa_check_termid(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // The same choice as for SECBIN: a full load goes straight to the write, otherwise the
    // terminal is asked first.
    if (reload(h)) {
        *next = rba_rsa_load::STORE_TERMID;
        return Q_SM_NEXT;
    }
    send(h, read_request("0004", "0013"), RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int rsa_termid_answer(void *d, uint64_t *next) {
    // A match jumps to ENCRYPTION, past the write and its answer, so the encryption type is set on
    // this path as well.
    return matched(dev(d), 4, 13, "TERMID", rba_rsa_load::ENCRYPTION, rba_rsa_load::STORE_TERMID, next);
}

int rsa_store_termid(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Writes group 4, index 13, the item that rsa_check_termid reads back at the next load. The
    // padded form is what gets stored, while the comparison uses the text as the package gives it.
    send(h, std::string("60.4") + GS + "13" + GS + termid_text(pkg(h, "TERMID")), RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int rsa_termid_stored(void *d, uint64_t *) {
    return write_answer(dev(d), Q_SM_NEXT, "Device settings write failure: %llu");
}

int rsa_encryption(void *d, uint64_t *) {
    // Reached only after the three pieces were found in place or written, so a load that fails
    // earlier leaves the type as it was. From here on the keyed flow has the driver ask for the
    // verification value and reads the account with decode_transarmor.
    QD_dev_rba_data(dev(d))->encryption = 3;
    return Q_SM_DONE;
}

// Sends a finished package load on to the wait message. On failure it sets no result of its own,
// as the RSA states have already set one.
int e2e_loaded(void *, int status, uint64_t *next) {
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    *next = rba_e2e_load::DISPLAY_WAIT;
    return Q_SM_NEXT;
}

// ---- MAC ----

int mac_send(QD_t *h, const char *id) {
    std::string key = key_str(h, RBA_MAC_KEY);
    std::string msg = id;
    msg += key.empty() ? "2" + std::string(QD_dev_rba_dialect(h)->mac_empty_zeros, '0') : "1" + key;
    msg += key_str(h, RBA_MAC_DATA);
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int macgen_send(void *d, uint64_t *) {
    return mac_send(dev(d), "80.0");
}

int macver_send(void *d, uint64_t *) {
    return mac_send(dev(d), "81.0");
}

// The status digit of a MAC answer; -1 (result set) when it cannot be read
// or is not 0.
int mac_status(QD_t *h, const std::string &body, const char *failure) {
    // Tested before the digit is worked out, so the switch below sees only 0 to 9.
    if (body.empty() || body[0] < '0' || body[0] > '9') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not parse response");
        return -1;
    }
    long long digit = body[0] - '0';
    switch (digit) {
    case 0:
        // One status character and eight of MAC make nine. Both callers take substr(1, 8) without
        // a test of their own and rely on this one.
        if (body.size() < 9) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not parse response");
            return -1;
        }
        return 0;
    case 1:
        // failure is used as a format with one long long, so a caller's text needs exactly one
        // %lld.
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, failure, digit);
        return -1;
    case 9:
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Security Application Failure (%lld)", digit);
        return -1;
    default:
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Invalid response (%lld)", digit);
        return -1;
    }
}

int macgen_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 80, body)) {
        return Q_SM_WAIT;
    }
    if (mac_status(h, body, "MAC Generate Failure (%lld)") != 0) {
        return Q_SM_ERROR;
    }
    result(h, "mac", body.substr(1, 8));
    // The KSN is optional and follows a ':' straight after the MAC. The size test protects the
    // read of body[9]. If the colon is the last character, substr(10, 20) starts at the end of the
    // body and gives an empty text.
    if (body.size() > 9 && body[9] == ':') {
        result(h, "mac_ksn", body.substr(10, 20));
    }
    return Q_SM_DONE;
}

int macver_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 81, body)) {
        return Q_SM_WAIT;
    }
    if (mac_status(h, body, "MAC Verification Failure (%lld)") != 0) {
        return Q_SM_ERROR;
    }
    // Status 0 only says that the terminal worked out a MAC. Whether it is the right one is
    // decided here, against the MAC the caller left under RBA_MAC, with letter case ignored.
    if (!Q_str_caseeq(body.substr(1, 8).c_str(), key_str(h, RBA_MAC).c_str())) {
        QD_dev_rba_set_result(h, QD_RESULT_MACFAILURE, "given MAC did not match given data");
        return Q_SM_ERROR;
    }
    return Q_SM_DONE;
}

// ---- stored credentials and the load identifier ----

int cred_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Set before the request goes out and cleared in cred_answer only once the reply is in, so the
    // mark covers the whole exchange, including the time spent waiting.
    QD_dev_rba_data(h)->hide_io = "credentials";
    std::string msg = std::string("61.14") + GS + "4" + FS + "14" + GS + "5";
    // A UPP terminal may also hold an API key secret.
    msg += QD_dev_rba_is_upp(h) ? std::string(1, FS) + "14" + GS + "6" : std::string(1, FS);
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int cred_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 61, body)) {
        return Q_SM_WAIT;
    }
    // Both keys are filled with empty text first. If the terminal refuses the read or holds no
    // value, a caller on an RBA terminal still finds them, and the flow ends as done, not as an
    // error.
    result(h, "username", "");
    result(h, "password", "");
    QD_dev_rba_data(h)->hide_io = nullptr;
    bool upp = QD_dev_rba_is_upp(h);
    if (!body.empty() && body[0] == '2') {
        const std::string user = std::string("14") + GS + "4" + GS;
        const std::string pass = std::string("14") + GS + "5" + GS;
        const std::string api = std::string("14") + GS + "6" + GS;
        // Each part is one item: group, index and value, divided by GS. The item is recognised by
        // its prefix and not by its place, so the order in the answer does not matter.
        for (std::string &part : split(body.substr(1), FS)) {
            const char *key = part.compare(0, user.size(), user) == 0        ? "username"
                              : part.compare(0, pass.size(), pass) == 0      ? "password"
                              : upp && part.compare(0, api.size(), api) == 0 ? "auth_apikey_secret"
                                                                             : nullptr;
            if (key != nullptr) {
                // The three prefixes have the same length, five characters, so the length of user
                // serves for all of them. An item with an index of another length would need its
                // own.
                std::string v = part.substr(user.size());
                v = v.substr(0, v.find(GS));
                // An empty value is not stored, which leaves the empty text set above for the user
                // name and password and no key at all for the secret.
                if (!v.empty()) {
                    result(h, key, v);
                }
                // The value, the part and the whole body are each wiped once they have been used,
                // since all three hold the credential in clear text.
                OPENSSL_cleanse(v.data(), v.size());
            }
            OPENSSL_cleanse(part.data(), part.size());
        }
        OPENSSL_cleanse(body.data(), body.size());
    }
    if (upp) {
        Q_hash_dict_t *r = qd::result_dict(h);
        const char *s = Q_hash_dict_get(r, "auth_apikey_secret");
        if (s != nullptr && *s != '\0') {
            // With a secret the stored user name is the API key's id.
            std::string id = str(Q_hash_dict_get(r, "username"));
            // id is a copy, so it outlives the removal of the entry it was read from. With user
            // name "u1" and a secret present, the result has auth_apikey_id "u1" and no username.
            result(h, "auth_apikey_id", id);
            Q_hash_dict_remove(r, "username");
        }
        // No empty credential comes back from a UPP terminal.
        for (const char *k : {"username", "password", "auth_apikey_id", "auth_apikey_secret"}) {
            const char *v = Q_hash_dict_get(r, k);
            // Runs after the renaming, so it also removes an API key id that came from an empty
            // user name, along with the empty texts set at the start.
            if (v != nullptr && *v == '\0') {
                Q_hash_dict_remove(r, k);
            }
        }
    }
    return Q_SM_DONE;
}

int loadid_send(void *d, uint64_t *) {
    send(dev(d), std::string("61.14") + GS + "3" + FS, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int loadid_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 61, body)) {
        return Q_SM_WAIT;
    }
    const std::string head = std::string("14") + GS + "3" + GS;
    std::string id;
    // Any other answer leaves id empty and still ends as done, so a caller sees an empty loadid
    // and not an error. From the body 2, 14, GS, 3, GS, ABC, FS the result is "ABC".
    if (!body.empty() && body[0] == '2' && body.compare(1, head.size(), head) == 0) {
        id = body.substr(1 + head.size());
        id = id.substr(0, id.find(FS));
    }
    result(h, "loadid", id);
    return Q_SM_DONE;
}

int set_loadid_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id = str(QD_load_get_emvfield(h->load, "", 31, false));
    // Group 14, index 3 is the item that loadid_send asks for, so what is written here is what the
    // read flow later returns.
    send(h, std::string("60.14") + GS + "3" + GS + id, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int set_loadid_answer(void *d, uint64_t *) {
    return write_answer(dev(d), Q_SM_DONE, "Storing load id failure: %llu");
}

// ---- contactless switch and AID processing ----

int cless_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // The same test lets aid_start go ahead, so a terminal that gets "9" here has also been sent
    // the AID table earlier in the load.
    const char *on = QD_dev_rba_can_emv_cless(h) ? "9" : "0";
    send(h, std::string("60.8") + GS + "1" + GS + on + FS, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int cless_answer(void *d, uint64_t *) {
    return write_answer(dev(d), Q_SM_DONE, "Configure cless failure: %llu");
}

// One row of the AID table. code goes into the message as it stands, and the two flags become '1'
// or '0'. Whether the PIN may be bypassed is not held here: aid_send looks it up in the load for
// each aid.
struct AidProcessing {
    const char *aid;
    const char *code;
    bool debit;
    bool interac;
};

// The order counts: a row's position plus one is its index on the terminal, and an RBA terminal
// gets only the leading rows. A new row for both kinds belongs before the last two, with
// RBA_AID_ROWS raised to match; a row added at the end reaches UPP terminals alone.
const AidProcessing aid_processing[] = {
    {"A0000000031010", "02", false, false},
    {"A0000000041010", "01", false, false},
    {"A0000002771010", "03", false, true},
    {"A0000000032010", "02", false, false},
    {"A00000002501", "04", false, false},
    {"A0000001523010", "05", false, false},
    {"A0000000980840", "02", true, false},
    {"A0000000042203", "01", true, false},
    {"A0000001524010", "05", true, false},
    {"A0000006200620", "06", true, false},
    {"A0000003330101", "07", false, false},
    {"A0000000651010", "08", false, false},
    // The UPP terminals take two more.
    {"A0000000043060", "01", false, false},
    {"A0000000033010", "01", false, false},
};
constexpr size_t RBA_AID_ROWS = 12;

int aid_start(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // The table is sent if the device can do contactless EMV or the load has at least one RID.
    // With neither, the flow ends here as done and nothing is written.
    if (QD_dev_rba_can_emv_cless(h)) {
        return Q_SM_NEXT;
    }
    Q_list_str_t *rids = QD_load_get_rids(h->load);
    // Worked out before the list is destroyed, since the decision below is made after it is gone.
    bool any = rids != nullptr && Q_list_str_count(rids) > 0;
    Q_list_str_destroy(rids);
    return any ? Q_SM_NEXT : Q_SM_DONE;
}

int aid_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    bool q_follows = QD_dev_rba_data(h)->fw >= 220000;
    bool upp = QD_dev_rba_is_upp(h);
    std::string msg = "60.";
    // A UPP terminal takes the whole table, an RBA terminal the first twelve rows. All rows go out
    // in one message, so aid_answer has a single status to check.
    size_t rows = upp ? sizeof aid_processing / sizeof aid_processing[0] : RBA_AID_ROWS;
    for (size_t i = 0; i < rows; ++i) {
        const AidProcessing &r = aid_processing[i];
        if (upp) {
            // Thirteen one-character fields; P is '1' for a PIN bypass.
            char p = Q_str_istrue(QD_load_get_emvfield(h->load, r.aid, 29, false)) ? '1' : '0';
            char dc = r.debit ? '1' : '0';
            char ic = r.interac ? '1' : '0';
            std::string aid = r.aid;
            // Pads the AID to a fixed 17 characters. The "55" is appended with no blank of its
            // own, so the padding is also the gap between them: a 14-character AID is followed by
            // three blanks.
            aid.resize(17, ' ');
            if (i > 0) {
                msg += FS;
            }
            msg += std::string("21") + GS + std::to_string(i + 1) + GS + aid + "55 " + p + ' ' + r.code +
                   ' ' + dc + ' ' + ic + " 0 " + p + " 0 0 " + dc + " 0 0 1 0";
            continue;
        }
        // An RBA terminal marks the bypass with '2', where the UPP branch uses '1'.
        char p = Q_str_istrue(QD_load_get_emvfield(h->load, r.aid, 29, false)) ? '2' : '0';
        // The last field repeats the bypass mark from fw 220000 on and is '0' below that, whatever
        // the load says.
        char q = q_follows ? p : '0';
        std::string aid = r.aid;
        aid.resize(17, ' ');
        // FS goes between rows only, so the message neither starts nor ends with one.
        if (i > 0) {
            msg += FS;
        }
        // For the first row without a bypass the text after the padded AID is "55 0 02 0 0 0 0".
        // With a bypass and fw at 220000 or above it is "55 2 02 0 0 0 2".
        msg += std::string("21") + GS + std::to_string(i + 1) + GS + aid + "55 " + p + ' ' + r.code + ' ' +
               (r.debit ? '1' : '0') + ' ' + (r.interac ? '1' : '0') + " 0 " + q;
    }
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int aid_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 60, body)) {
        return Q_SM_WAIT;
    }
    // The answer covers the whole table: a refusal does not tell which row caused it, and rows are
    // not retried one by one.
    if (!body.empty() && body[0] == '2') {
        return Q_SM_DONE;
    }
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not configure PIN Bypass");
    return Q_SM_ERROR;
}

// ---- device load ----

bool full_pre(void *d, int *, uint64_t *) {
    // Guards the device settings state, so an ordinary load leaves the settings as they are.
    return key_bool(dev(d), RBA_FULL_LOAD);
}

int load_full_check(void *d, uint64_t *) {
    // Ends an ordinary load as done just before the forms. Only a full load goes on to upload
    // them.
    return key_bool(dev(d), RBA_FULL_LOAD) ? Q_SM_NEXT : Q_SM_DONE;
}

// The states of "Device load" from the settings on, their ids k later.
void add_load_states(Q_state_machine_t *m, uint64_t k);

} // namespace

extern "C" {

// SECURITY, SECBIN and TERMID each go through check, answer and write; a check that finds the
// value in place names the state after the write. The package is verified first, so an incomplete
// one changes nothing on the terminal, and the encryption type is set last.
Q_state_machine_t *QD_dev_rba_flow_e2e_load_ingenico_rsa(void) {
    Q_state_machine_t *m = machine("IngenicoRSA E2E package load", rba_rsa_load::name, FLAGS);
    add_cleaned(m, rba_rsa_load::VERIFY, "Verifying package data", rsa_verify);
    add(m, rba_rsa_load::CHECK_SECURITY, "Checking if SECURITY needs to be uploaded", rsa_check_security);
    add(m, rba_rsa_load::SECURITY_ANSWER, "Processing Response", rsa_security_answer);
    add(m, rba_rsa_load::UPLOAD_SECURITY, "Uploading SECURITY", rsa_upload_security);
    add_sub(m, rba_rsa_load::UPLOAD_SECURITY_DATA, "Uploading", QD_dev_rba_flow_upload(), nullptr,
            rsa_uploaded);
    add(m, rba_rsa_load::CHECK_SECBIN, "Checking if SECBIN needs to be uploaded", rsa_check_secbin);
    add(m, rba_rsa_load::SECBIN_ANSWER, "Processing Response", rsa_secbin_answer);
    add(m, rba_rsa_load::UPLOAD_SECBIN, "Uploading SECBIN", rsa_upload_secbin);
    add_sub(m, rba_rsa_load::UPLOAD_SECBIN_DATA, "Uploading", QD_dev_rba_flow_upload(), nullptr,
            rsa_uploaded);
    add(m, rba_rsa_load::CHECK_TERMID, "Checking if TERMID needs to be stored", rsa_check_termid);
    add(m, rba_rsa_load::TERMID_ANSWER, "Processing Response", rsa_termid_answer);
    add_cleaned(m, rba_rsa_load::STORE_TERMID, "Storing TERMID", rsa_store_termid);
    add(m, rba_rsa_load::TERMID_STORED, "Processing Response", rsa_termid_stored);
    add(m, rba_rsa_load::ENCRYPTION, "Setting encryption type", rsa_encryption);
    return m;
}

// The package type picks the loading flow, and the wait message is put up again once the package
// is in. A new package type would get its state between these two.
Q_state_machine_t *QD_dev_rba_flow_e2e_load(void) {
    Q_state_machine_t *m = machine("Load E2E keys", rba_e2e_load::name, FLAGS);
    add(m, rba_e2e_load::TYPE, "Determining E2E package type", e2e_type);
    add_sub(m, rba_e2e_load::RSA, "Loading IngenicRSA E2E package", QD_dev_rba_flow_e2e_load_ingenico_rsa(),
            nullptr, e2e_loaded);
    add_sub(m, rba_e2e_load::DISPLAY_WAIT, "Display wait message", QD_dev_rba_flow_display_string(),
            loading_pre, nullptr);
    return m;
}

// The caller must have put the data, and the key if there is one, into the operation state before
// this runs. The results are mac and, when the terminal sends it, mac_ksn.
Q_state_machine_t *QD_dev_rba_flow_mac_generate(void) {
    Q_state_machine_t *m = machine("MAC Generate", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", macgen_send);
    add(m, rba_request::REPLY, "Processing response", macgen_answer);
    return m;
}

// Needs the MAC to be tested under RBA_MAC in addition to what the generating flow reads. A
// mismatch ends with its own result, QD_RESULT_MACFAILURE, apart from device errors.
Q_state_machine_t *QD_dev_rba_flow_mac_verify(void) {
    Q_state_machine_t *m = machine("MAC Verify", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", macver_send);
    add(m, rba_request::REPLY, "Processing response", macver_answer);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_get_credentials(void) {
    Q_state_machine_t *m = machine("Get credentials", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", cred_send);
    add(m, rba_request::REPLY, "Processing response", cred_answer);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_get_loadid(void) {
    Q_state_machine_t *m = machine("Get loadid", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", loadid_send);
    add(m, rba_request::REPLY, "Processing response", loadid_answer);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_set_loadid(void) {
    Q_state_machine_t *m = machine("Set loadid", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", set_loadid_send);
    // The cleanup sits on the reply state, the one that can fail here: set_loadid_send has no
    // error return.
    add_cleaned(m, rba_request::REPLY, "Processing response", set_loadid_answer);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_configure_cless(void) {
    Q_state_machine_t *m = machine("Configure contactless", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Configuring contactless", cless_send);
    add(m, rba_request::REPLY, "Configuring contactless", cless_answer);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_configure_emv_aid_processing(void) {
    Q_state_machine_t *m = machine("Configure EMV AID processing", rba_aid_config::name, FLAGS);
    // Has no pre-check when it is built into a load; aid_start decides for itself and can end the
    // flow before anything is sent.
    add(m, rba_aid_config::START, "Configuring EMV AID processing", aid_start);
    add(m, rba_aid_config::SEND, "Configuring EMV AID processing", aid_send);
    add(m, rba_aid_config::REPLY, "Configuring EMV AID processing", aid_answer);
    return m;
}

// A UPP load first makes sure no card is left in the reader; its other
// states follow one number later.
Q_state_machine_t *QD_dev_upp_flow_load(void) {
    Q_state_machine_t *m = machine("Device load", upp_load::name, FLAGS);
    add_sub(m, upp_load::REMOVE_CARD, "Checking for inserted card", QD_dev_rba_flow_remove_card(), nullptr,
            nullptr);
    // The difference is 2 - 1 = 1, which moves each shared state up by one to make room for
    // REMOVE_CARD.
    add_load_states(m, uint64_t{upp_load::SETTINGS} - rba_load::SETTINGS);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_load(void) {
    Q_state_machine_t *m = machine("Device load", rba_load::name, FLAGS);
    // An offset of 0 keeps the ids of rba_load as they are.
    add_load_states(m, 0);
    return m;
}

} // extern "C"

namespace {

// add_load_states works out UPP ids by adding an offset, so the two lists must run in step. This
// compares the first and last shared state, which catches one added to or dropped from a single
// list. States swapped in between keep both ends equal, so their order has to be kept by hand.
static_assert(upp_load::SETTINGS == rba_load::SETTINGS + 1 && upp_load::FORMS == rba_load::FORMS + 1);

// The load's states, their ids k further on than rba_load's.
void add_load_states(Q_state_machine_t *m, uint64_t k) {
    // With k at 1, SETTINGS becomes 2 and FORMS 10, as in upp_load. The names come from the list
    // given to machine, so a wrong offset would show the wrong state name.
    add_sub(m, k + rba_load::SETTINGS, "Configuring device settings", QD_dev_rba_flow_configure_settings(),
            full_pre, nullptr);
    add_sub(m, k + rba_load::WAIT_MESSAGE, "Display wait message", QD_dev_rba_flow_display_string(),
            loading_pre, nullptr);
    // From here to LOADID the states have no pre-check, so they belong to an ordinary load as well
    // as a full one.
    add_sub(m, k + rba_load::EMV_AID, "Configuring EMV AID processing",
            QD_dev_rba_flow_configure_emv_aid_processing(), nullptr, nullptr);
    add_sub(m, k + rba_load::EMV_CONTACT, "Uploading EMV contact configuration",
            QD_dev_rba_flow_upload_emv_contact(), nullptr, nullptr);
    add_sub(m, k + rba_load::EMV_CLESS, "Uploading EMV contactless configuration",
            QD_dev_rba_flow_upload_emv_cless(), nullptr, nullptr);
    add_sub(m, k + rba_load::CLESS, "Configuring contactless", QD_dev_rba_flow_configure_cless(), nullptr,
            nullptr);
    // Comes after the AID, contact and contactless states, so the new identifier is not written
    // until those have had their turn.
    add_sub(m, k + rba_load::LOADID, "Storing Loadid", QD_dev_rba_flow_set_loadid(), nullptr, nullptr);
    // Must stand directly before FORMS: whatever is added after it runs in a full load only.
    add(m, k + rba_load::FULL_CHECK, "Checking if the device needs full load", load_full_check);
    add_sub(m, k + rba_load::FORMS, "Uploading forms", QD_dev_rba_flow_upload_forms(), nullptr, nullptr);
}

} // namespace
