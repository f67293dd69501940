// The open: what the terminal is (key management, application version,
// serial number, contactless reader, load identifier, model), a clean VEGA
// state (no transaction running, the session closed) and its kernel
// version.  After a reboot only the VEGA part runs again.
#include "tcpx/tcpx_int.h"

#include "messaging.h"

using namespace tcpxf;

namespace {

// The states of the open machines (the reboot's open has the VEGA part alone).
#define TCPX_OPEN_STATES(S)                                                                                  \
    S(FLUSH, 1)                                                                                              \
    S(CANCEL_INPUT, 2)                                                                                       \
    S(KEY_MODE_SEND, 3)                                                                                      \
    S(KEY_MODE_ANSWER, 4)                                                                                    \
    S(SERIAL_SEND, 5)                                                                                        \
    S(SERIAL_ANSWER, 6)                                                                                      \
    S(CLESS_SEND, 7)                                                                                         \
    S(CLESS_ANSWER, 8)                                                                                       \
    S(GET_LOADID, 9)                                                                                         \
    S(MODEL_SEND, 10)                                                                                        \
    S(MODEL_ANSWER, 11)                                                                                      \
    S(SESSION_OPEN, 12)                                                                                      \
    S(EMV_CANCEL, 13)                                                                                        \
    S(SESSION_REOPEN, 14)                                                                                    \
    S(VERSIONS_SEND, 15)                                                                                     \
    S(VERSIONS_ACK, 16)                                                                                      \
    S(VERSIONS_ANSWER, 17)                                                                                   \
    S(SESSION_CLOSE, 18)
// The full open uses all the states, the one after a reboot only 12 to 18. Sharing the list keeps
// the numbers of the VEGA part the same in both.
Q_SM_STATES(tcpx_open, TCPX_OPEN_STATES)
#undef TCPX_OPEN_STATES

// Where the key management type sits in the "5D" answer (1-based).
constexpr size_t KEY_MODE_AT = 27;
// The answer must be longer than this by at least one character, since the serial number starts
// behind a leading one.
constexpr size_t SERIAL_LEN = 16;

// Comes first in the open so that answers left over from earlier commands are not taken for
// answers to the requests that follow.
int flush(void *d, uint64_t *) {
    QD_t *h = dev(d);
    QD_tcpx_flush_reads(h);
    QD_messaging_fan_write_ack_nak(h, true);
    return Q_SM_NEXT;
}

int key_mode_send(void *d, uint64_t *) {
    request(dev(d), "5D", "0");
    return Q_SM_NEXT;
}

// Gets two things from one answer: the application version, which may be missing, and the key
// management type, which must be there and supported. Triple layer and DUKPT terminals fail the
// open here, before any key could be loaded the wrong way.
int key_mode_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "key management type request", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The size test also covers the read of rest[KEY_MODE_AT - 1] below: with 27 characters the
    // last valid index is 26.
    if (id != "5D" || status != '0' || rest.size() < KEY_MODE_AT) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "key management type request failed");
        return Q_SM_ERROR;
    }
    // The version is the text between "TPX/" and the next slash, or up to the end if there is
    // none: "TPX/1.2/" gives "1.2". The 4 is the length of the marker. Without the marker,
    // device_appver is left as it was.
    if (size_t at = rest.find("TPX/"); at != std::string::npos) {
        size_t end = rest.find('/', at + 4);
        std::string ver = rest.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
        info_set(h, "device_appver", ver);
        QD_dev_log(h, QD_LOG_INFO, "device_appver: TCPX %s", ver.c_str());
    }
    char mode = rest[KEY_MODE_AT - 1];
    switch (mode) {
    case 'M':
        // 0 and 1 are read again by the key load: 1 picks the session slots, anything else the
        // master/session ones.
        D(h)->key_mode = 0;
        return Q_SM_NEXT;
    case 'S':
        D(h)->key_mode = 1;
        return Q_SM_NEXT;
    case 'U':
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_UNSUPPORTED, "injected key is unsupported: DUKPT ('U')");
        return Q_SM_ERROR;
    case '2':
    case '3':
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_UNSUPPORTED,
                          "injected key is unsupported: Master/Session Triple Layer ('%c')", mode);
        return Q_SM_ERROR;
    default:
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "key management type request failed: unrecognized key type '%c'", mode);
        return Q_SM_ERROR;
    }
}

int serial_send(void *d, uint64_t *) {
    request(dev(d), "51", "S");
    return Q_SM_NEXT;
}

// Reads and normalises the serial number, then compares it with the one already known for this
// device. It needs at least 17 characters: one that is skipped and sixteen that are used.
int serial_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "serial number request", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "51" || status != '0' || rest.size() <= SERIAL_LEN) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "serial number request failed");
        return Q_SM_ERROR;
    }
    std::string raw = rest.substr(1, SERIAL_LEN), serial, err;
    bool long_form = false;
    // The comparison below works on the normalised form, so the same terminal is recognised
    // whichever of the two forms it reports.
    if (!tcpx::normalize_serial(raw, serial, err, &long_form)) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s", err.c_str());
        return Q_SM_ERROR;
    }
    if (long_form) {
        QD_dev_log(h, QD_LOG_INFO, "Moneris serial number found: '%s', normalizing to standard format",
                   serial.c_str());
    }
    std::string known = info_get(h, "serialnum");
    // An empty known value means there is nothing to compare with, and the number is simply
    // stored. On a mismatch both numbers go into the result and the open fails, while the device
    // information keeps the old number, so trying again fails in the same way.
    if (!known.empty() && known != serial) {
        result_set(h, "serialnum_previous", known);
        result_set(h, "serialnum", serial);
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_SWAPPED, "Device swapped!");
        return Q_SM_ERROR;
    }
    info_set(h, "serialnum", serial);
    QD_dev_log(h, QD_LOG_INFO, "serialnum: '%s'", serial.c_str());
    return Q_SM_NEXT;
}

int cless_send(void *d, uint64_t *) {
    request(dev(d), "5D", "5");
    return Q_SM_NEXT;
}

// Finds out whether there is a contactless reader. A status other than '0' is taken as "no reader"
// and the open goes on; only a wrong command, a missing status or a '0' answer of the wrong size
// is an error.
int cless_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "contactless check", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "5D" || status == '\0') {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "response to contactless check was invalid");
        return Q_SM_ERROR;
    }
    bool has = false;
    if (status == '0') {
        // Exactly two characters are expected, and the second is 'C' when a reader is present.
        if (rest.size() != 2) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "couldn't read contactless status byte");
            return Q_SM_ERROR;
        }
        has = rest[1] == 'C';
    }
    // Kept twice: as a flag for the driver and as text in the device information, so both have to
    // be set together.
    D(h)->has_cless = has;
    info_set(h, "device_has_contactless", has ? "true" : "false");
    QD_dev_log(h, QD_LOG_INFO, "device_has_contactless: %s", has ? "true" : "false");
    return Q_SM_NEXT;
}

int model_send(void *d, uint64_t *) {
    request(dev(d), "5D", "3");
    return Q_SM_NEXT;
}

// The model is what follows the first character of the answer. rest must not be empty, or
// substr(1) would throw; a single character gives an empty model.
int model_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "device model request", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "5D" || status != '0' || rest.empty()) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "device model request failed");
        return Q_SM_ERROR;
    }
    std::string model = rest.substr(1);
    info_set(h, "device_model", model);
    info_set(h, "device_manuf", "Ingenico");
    info_set(h, "device_app", "TCPX");
    QD_dev_log(h, QD_LOG_INFO, "device_model: '%s'\ndevice_manuf: Ingenico\ndevice_app: TCPX", model.c_str());
    return Q_SM_NEXT;
}

// Marks the state as being inside an EMV transaction before the cancel sub-machine starts. The
// open cannot know whether the kernel still runs one, so the mark is set without asking.
bool in_emv_pre(void *d, int *, uint64_t *) {
    Q_hash_multi_u64_insert_bool(st(dev(d)), TCPX_IN_EMV, true);
    return true;
}

// Sends a request without data. The answer comes in two steps, an acknowledgement and then the
// versions, each with its own state.
int versions_send(void *d, uint64_t *) {
    return QD_vega_send_emv(dev(d), VEGA_SC_GET_VERSIONS, 255, nullptr, 0, 0);
}

// Starts a new timer once the request is acknowledged, so that the wait for the version answer has
// a full timeout.
int versions_ack(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int r = QD_vega_receive_ack(h, "emv version request");
    if (r == Q_SM_NEXT) {
        start_timer(h, TCPX_TIMEOUT_DEFAULT);
    }
    return r;
}

// Takes the kernel version from the first five digits of the answer: two for the major number,
// three for the minor. "07012" becomes "7.12" and "01005" becomes "1.05", since the minor number
// is printed with at least two digits.
int versions_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const char *op = "emv version request";
    uint8_t scode = 0, rcode = 0;
    Q_parser_t *p = nullptr;
    int r = QD_vega_receive_emv(h, op, &scode, &rcode, &p, nullptr);
    if (r == Q_SM_WAIT) {
        return r;
    }
    stop_timer(h);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The bytes are copied out because the parser is destroyed right after; dat stays valid for
    // the checks below.
    std::string dat = p != nullptr
                          ? std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p))
                          : std::string();
    Q_parser_destroy(p);
    if (scode != VEGA_SC_GET_VERSIONS) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "%s failed, response had wrong service code: %s (0x%02X)", op,
                          QD_vega_scode_to_str(scode), scode);
        return Q_SM_ERROR;
    }
    // An empty string is refused explicitly, as find_first_not_of alone would let it pass.
    auto digits = [](const std::string &s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    // The size is tested first, so both substr calls stay in range. With digits alone in both
    // fields, std::stoi cannot throw for bad text, and two or three digits cannot overflow an int.
    if (dat.size() <= 13 || !digits(dat.substr(0, 2)) || !digits(dat.substr(2, 3))) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed, response empty or truncated", op);
        return Q_SM_ERROR;
    }
    std::string ver = tcpx::format("%d.%02d", std::stoi(dat.substr(0, 2)), std::stoi(dat.substr(2, 3)));
    if (D(h)->kernel_version != ver) {
        D(h)->kernel_version = ver;
    }
    info_set(h, "device_kernver", ver);
    QD_dev_log(h, QD_LOG_INFO, "device_kernver: EMV DC Kernel %s", ver.c_str());
    return Q_SM_NEXT;
}

// The VEGA part both opens run: a session opened, whatever transaction the
// kernel still runs stopped, the kernel version asked, the session closed.
void add_vega_states(Q_state_machine_t *m) {
    // The order is fixed: the cancel sub-machine also closes the session, so it has to be opened
    // again before the versions can be asked for.
    add_sub(m, tcpx_open::SESSION_OPEN, "Opening session", QD_tcpx_flow_session_open());
    add_sub(m, tcpx_open::EMV_CANCEL, "Cancelling any hanging EMV transactions and closing session",
            QD_tcpx_flow_emv_cancel(false), in_emv_pre);
    add_sub(m, tcpx_open::SESSION_REOPEN, "Reopening session", QD_tcpx_flow_session_open());
    add(m, tcpx_open::VERSIONS_SEND, "Requesting version numbers", versions_send);
    add(m, tcpx_open::VERSIONS_ACK, "Receiving ack", versions_ack);
    add(m, tcpx_open::VERSIONS_ANSWER, "Receiving version numbers", versions_answer);
    add_sub(m, tcpx_open::SESSION_CLOSE, "Closing session", QD_tcpx_flow_session_close());
}

} // namespace

extern "C" {

// Builds the full open. Leftover input is cleared before the first request, and the terminal's own
// data is read before the VEGA part. An error in any handler ends the open there, so a swapped
// terminal, for example, is reported before VEGA is addressed.
Q_state_machine_t *QD_tcpx_flow_open(void) {
    Q_state_machine_t *m = machine("open", tcpx_open::name, FLAGS);
    add(m, tcpx_open::FLUSH, "Clearing any old leftover reads", flush);
    add_sub(m, tcpx_open::CANCEL_INPUT, "Close any hanging input or MSR commands",
            QD_tcpx_flow_cancel_input_noerr());
    // The serial number, contactless and model states follow in the same way: each request has its
    // answer state right behind it, so only one request is outstanding at a time.
    add(m, tcpx_open::KEY_MODE_SEND, "Requesting key management mode", key_mode_send);
    add(m, tcpx_open::KEY_MODE_ANSWER, "Receiving key management mode", key_mode_answer);
    add(m, tcpx_open::SERIAL_SEND, "Requesting serial number", serial_send);
    add(m, tcpx_open::SERIAL_ANSWER, "Receiving serial number", serial_answer);
    add(m, tcpx_open::CLESS_SEND, "Checking for contactless support", cless_send);
    add(m, tcpx_open::CLESS_ANSWER, "Receiving contactless support status", cless_answer);
    add_sub(m, tcpx_open::GET_LOADID, "Retrieving loadid from device (if any)", QD_tcpx_flow_get_loadid());
    add(m, tcpx_open::MODEL_SEND, "Requesting device model", model_send);
    add(m, tcpx_open::MODEL_ANSWER, "Receiving device model", model_answer);
    add_vega_states(m);
    return m;
}

// Leaves out the identity checks, so key mode, serial number, contactless flag, load identifier
// and model keep the values of the earlier open. Only the kernel version is read anew.
Q_state_machine_t *QD_tcpx_flow_open_reboot(void) {
    Q_state_machine_t *m = machine("open - reboot", tcpx_open::name, FLAGS);
    add_vega_states(m);
    return m;
}

} // extern "C"
