// The XPI driver's core flows: the operation wrapper with its cancel
// clean-up, the open (cancel, idle prompt, identification), the open after a
// reboot, the reset, and the identification itself (device information,
// encryption and its key id).
#include "xpi/xpi_sm.h"

#include "messaging.h"

#include <corlane/event.h>
#include <corlane/sm.h>

#include <string>
#include <vector>

namespace {

// The states of the device-information machine.
#define XPI_DEVICE_INFO_STATES(S)                                                                            \
    S(INFO_REQUEST, 1)                                                                                       \
    S(INFO_PARSE, 2)                                                                                         \
    S(ENCRYPTION_REQUEST, 3)                                                                                 \
    S(ENCRYPTION_PARSE, 4)                                                                                   \
    S(KEYID_REQUEST, 5)                                                                                      \
    S(KEYID_PARSE, 6)                                                                                        \
    S(INFO_DONE, 7)
// These states run in the order listed as long as each handler returns Q_SM_NEXT. The one jump is
// made by encryption_parse, which names INFO_DONE in *next to pass over the two KEYID states, so
// the names here and the registrations in QD_dev_xpi_flow_device_info have to stay in step.
Q_SM_STATES(xpi_device_info, XPI_DEVICE_INFO_STATES)
#undef XPI_DEVICE_INFO_STATES

// The states of the wrapper "XPI" that runs a slot's flow.
#define XPI_FLOW_STATES(S)                                                                                   \
    S(START, 1)                                                                                              \
    S(RUN, 2)
Q_SM_STATES(xpi_flow, XPI_FLOW_STATES)
#undef XPI_FLOW_STATES

// The states of the wrapper's cancel clean-up.
#define XPI_CANCEL_STATES(S)                                                                                 \
    S(CHECK, 1)                                                                                              \
    S(SEND, 2)                                                                                               \
    S(ACK, 3)                                                                                                \
    S(IDLE, 4)                                                                                               \
    S(IDLE_WAIT, 5)
Q_SM_STATES(xpi_cancel, XPI_CANCEL_STATES)
#undef XPI_CANCEL_STATES

// The states of the open machine.
#define XPI_OPEN_STATES(S)                                                                                   \
    S(CANCEL, 1)                                                                                             \
    S(CANCEL_ACK, 2)                                                                                         \
    S(IDLE_PROMPT, 3)                                                                                        \
    S(IDLE_PROMPT_REPLY, 4)                                                                                  \
    S(SHOW_IDLE, 5)                                                                                          \
    S(SHOW_IDLE_ACK, 6)                                                                                      \
    S(DEVICE_INFO, 7)
Q_SM_STATES(xpi_open, XPI_OPEN_STATES)
#undef XPI_OPEN_STATES

// The states of the open machine after a reboot.
#define XPI_OPEN_REBOOT_STATES(S)                                                                            \
    S(STATUS, 1)                                                                                             \
    S(ACK, 2)
Q_SM_STATES(xpi_open_reboot, XPI_OPEN_REBOOT_STATES)
#undef XPI_OPEN_REBOOT_STATES

// The states of the reset machine.
#define XPI_RESET_FLOW_STATES(S)                                                                             \
    S(SEND, 1)                                                                                               \
    S(ACK, 2)                                                                                                \
    S(QUERY, 3)                                                                                              \
    S(QUERY_ACK, 4)
Q_SM_STATES(xpi_reset_flow, XPI_RESET_FLOW_STATES)
#undef XPI_RESET_FLOW_STATES

using namespace xpi;

// The dictionary is created on the first write, so a handle that has reported nothing keeps a null
// info pointer, which info_get has to allow for.
void info_set(QD_t *h, const char *key, const std::string &value) {
    if (h->info == nullptr) {
        h->info = Q_hash_dict_create(16, 75, 0);
    }
    Q_hash_dict_insert(h->info, key, value.c_str());
}

// A missing dictionary, a missing key and a stored empty value all read as "", so callers test
// with empty() and cannot tell these cases apart. The value comes back as a copy and stays usable
// after later writes to the dictionary.
std::string info_get(QD_t *h, const char *key) {
    const char *v = h->info != nullptr ? Q_hash_dict_get(h->info, key) : nullptr;
    return v != nullptr ? v : "";
}

std::string trimmed(const std::string &s) {
    // Text with nothing but blanks has to leave early, because substr throws when its start is
    // npos. Otherwise the length runs from the first to the last non-blank, both included: for "
    // \tAB1 \r\n" these are 2 and 4, so 4 - 2 + 1 = 3 characters, "AB1".
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// ---- the wrapper and its cancel clean-up ----

int starting(void *, uint64_t *) {
    // This state does no work of its own; it gives the wrapper a state on which to hang the cancel
    // clean-up before the real flow runs.
    return Q_SM_NEXT;
}

// A cancelled operation whose frame the terminal has not answered yet
// leaves the terminal in that command: "S00" takes it back to idle.
int cancel_check(void *d, int reason, uint64_t *) {
    QD_t *h = dev(d);
    // The timer is stopped before the reason is looked at, so it is stopped for an ordinary ending
    // as well as for a cancel.
    stop_timer(h);
    QD_xpi_t *x = QD_dev_xpi_data(h);
    // The clean-up goes on only for a cancel, and only the first time: once cancel_sent is set, a
    // further pass ends here and does not send a second "S00".
    if (reason != Q_SM_REASON_CANCEL || x == nullptr || x->cancel_sent) {
        return Q_SM_DONE;
    }
    // The flag is set before the check for an outstanding reply, so it also becomes true when
    // there is nothing to cancel and no frame is sent.
    x->cancel_sent = true;
    return QD_xpi_layer_waiting_for_response(h->io) ? Q_SM_NEXT : Q_SM_DONE;
}

int cancel_send(void *d, int, uint64_t *) {
    QD_t *h = dev(d);
    // Messages left over from the cancelled operation are dropped before the cancel goes out, so
    // that they do not get mixed up with its reply.
    QD_messaging_clear_pending_messages(h);
    send(h, "S00", "200", XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int cancel_ack(void *d, int, uint64_t *next) {
    // Clean-up handlers take an extra reason argument, so the shared ack_state cannot be
    // registered directly as it is in the other flows; this only adapts the signature.
    return ack_state(d, next);
}

int cancel_idle(void *d, int, uint64_t *) {
    // Unlike show_idle, this passes a timeout of 0 and no state after it insists on the ACK. The
    // next state waits a fixed time and picks up whatever has arrived.
    send(dev(d), "S01", "", 0);
    return Q_SM_NEXT;
}

// Gives the terminal a moment to show its idle screen, taking its ACK.
int cancel_idle_wait(void *d, int, uint64_t *) {
    QD_t *h = dev(d);
    // The state is entered again until the delay has run out; only then is the ACK fetched. Its
    // result is ignored, so a terminal that stays silent here does not hold up the end of the
    // clean-up.
    if (QD_op_delay(h, 1000)) {
        return Q_SM_WAIT;
    }
    QD_dev_xpi_get_ack(h);
    // The delay is kept with the handle and not in this function, so it is reset for the next user
    // of QD_op_delay.
    QD_op_delay_reset(h);
    return Q_SM_DONE;
}

// The order matters: CHECK can end the machine before anything is sent, and the idle request
// follows only after the cancel has been acknowledged.
Q_state_machine_t *cancel_cleanup() {
    Q_state_machine_t *cm = machine("Cancel", xpi_cancel::name, SM_FLAGS);
    add_cleanup(cm, xpi_cancel::CHECK, "Checking if cleanup is necessary", cancel_check);
    add_cleanup(cm, xpi_cancel::SEND, "Sending cancel", cancel_send);
    add_cleanup(cm, xpi_cancel::ACK, "Waiting for cancel response", cancel_ack);
    add_cleanup(cm, xpi_cancel::IDLE, "Showing idle message", cancel_idle);
    add_cleanup(cm, xpi_cancel::IDLE_WAIT, "Showing idle message", cancel_idle_wait);
    return cm;
}

// ---- open ----

int open_cancel(void *d, uint64_t *) {
    send(dev(d), "S00", "200", XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int open_idle_prompt(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // A missing message text is turned into an empty prompt, since building a std::string from a
    // null pointer is undefined. The prompt is cut to 16 bytes, so a text of 20 loses its last 4.
    const char *text = QD_msg_to_string_dev(h, 120);
    send(h, "Z8", std::string(text != nullptr ? text : "").substr(0, 16), XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int open_idle_prompt_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "Z8");
    // No reply yet: the state waits with the timer from open_idle_prompt still running. The timer
    // is stopped only once a "Z8" reply is in hand.
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    long long code = QD_dev_xpi_reply_code(p);
    // The parser belongs to this handler once it is returned, so it is released as soon as the
    // code is read and before the branches, which then need no clean-up of their own.
    Q_parser_destroy(p);
    if (code == 0) {
        return Q_SM_NEXT;
    }
    if (code == 1) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Set idle prompt failure");
    } else {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)", code);
    }
    return Q_SM_ERROR;
}

int show_idle(void *d, uint64_t *) {
    send(dev(d), "S01", "", XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int reboot_status(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Anything queued from before the reboot is discarded first, so that the ACK state that
    // follows deals with the answer to this request.
    QD_messaging_clear_pending_messages(h);
    send(h, "S01", "", XPI_TIMEOUT_STATUS);
    return Q_SM_NEXT;
}

int reset_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    QD_messaging_clear_pending_messages(h);
    // This is the same "S00" command that the cancel uses; only the argument differs, "211" here
    // against "200" there.
    send(h, "S00", "211", XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// ---- device information ----

int info_request(void *d, uint64_t *) {
    // The payload is one separator character followed by "10". The separator is made into a string
    // first, because adding a char to a literal would move the pointer instead of joining the two.
    send(dev(d), "S95", std::string(1, XPI_FS) + "10", XPI_TIMEOUT_INFO);
    return Q_SM_NEXT;
}

// One "tag value" field of the device information; false when the
// operation fails on it (result set).
bool info_field(QD_t *h, QD_xpi_t *x, const std::string &field) {
    const std::string tag = field.substr(0, 2);
    // The size test keeps substr(2) from throwing on a field shorter than two characters. A field
    // "12000123" gives tag "12" and value "000123", while a bare "12" gives an empty value.
    const std::string value = field.size() > 2 ? field.substr(2) : "";
    if (tag == "11") {
        // The model text is stored before it is checked, so an unsupported terminal can still be
        // identified from the info dictionary. A model number of 0 means that the text was not
        // recognised.
        info_set(h, "device_model", value);
        x->model = QD_xpi_model_from_str(value.c_str());
        if (x->model == 0) {
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: %s",
                                  value.c_str());
            return false;
        }
    } else if (tag == "12") {
        // Leading zeros are removed only for the stored text: "000123" is kept as "123", and a
        // value of zeros alone as "". The support check and the version number both work on the
        // full value.
        size_t nz = value.find_first_not_of('0');
        info_set(h, "device_appver", nz == std::string::npos ? "" : value.substr(nz));
        if (!QD_dev_xpi_version_is_supported(value.c_str())) {
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_UNSUPPORTED, "Unsupported xpi version: %s",
                                  value.c_str());
            return false;
        }
        x->version = QD_xpi_version_from_str(value.c_str());
    } else if (tag == "14") {
        if (value.empty()) {
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not read EMV Kernel version");
            return false;
        }
        info_set(h, "device_kernver", value.substr(0, 9));
    } else if (tag == "15") {
        // The value is cut to 16 characters before trimming, so padding counts towards the 16.
        // Trimming also makes a serial number of blanks alone count as missing.
        const std::string serial = trimmed(value.substr(0, 16));
        if (serial.empty()) {
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not read serial number");
            return false;
        }
        const std::string known = info_get(h, "serialnum");
        // A serial number known from earlier must match. On a mismatch both numbers go into the
        // result and the function returns before info_set, so the info dictionary keeps the old
        // number. With no known number, the first one read is accepted.
        if (!known.empty() && known != serial) {
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_SWAPPED, "Device swapped!");
            Q_hash_dict_insert(qd::result_dict(h), "serialnum_previous", known.c_str());
            Q_hash_dict_insert(qd::result_dict(h), "serialnum", serial.c_str());
            return false;
        }
        info_set(h, "serialnum", serial);
    }
    // Tags not handled above are accepted and ignored, so extra fields in the reply do not fail
    // the open.
    return true;
}

int info_parse(void *d, uint64_t *) {
    QD_t *h = dev(d);
    QD_xpi_t *x = QD_dev_xpi_data(h);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "S95");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    long long code = QD_dev_xpi_reply_code(p);
    if (code != 0) {
        Q_parser_destroy(p);
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not pull device info: %lld", code);
        return Q_SM_ERROR;
    }
    Q_parser_consume(p, 1); // the separator after the code
    std::vector<std::string> fields = qd::split(rest_of(p), XPI_FS);
    Q_parser_destroy(p);
    // At least four fields are needed before any of them is read; a shorter reply fails with
    // nothing stored.
    if (fields.size() <= 3) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
        return Q_SM_ERROR;
    }
    info_set(h, "device_manuf", "Verifone");
    info_set(h, "device_app", "XPI");
    // Fields are handled in the order the terminal sent them, and the first failure ends the loop
    // with the result already set by info_field. Values from the fields before it stay stored.
    for (const std::string &f : fields) {
        if (!info_field(h, x, f)) {
            return Q_SM_ERROR;
        }
    }
    // info_field judges only the tags that arrive, so a reply without a model field has to be
    // caught here.
    if (info_get(h, "device_model").empty()) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not read model");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int encryption_request(void *d, uint64_t *) {
    // The answer to this request comes under another name: encryption_parse waits for "E01", not
    // "E00".
    send(dev(d), "E00", "", XPI_TIMEOUT_INFO);
    return Q_SM_NEXT;
}

int encryption_parse(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    QD_xpi_t *x = QD_dev_xpi_data(h);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "E01");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    // Only the first three characters decide the type. They are copied out before the parser is
    // released.
    const std::string type = rest_of(p).substr(0, 3);
    Q_parser_destroy(p);
    // Without encryption there is no key id to ask for, so *next sends the machine straight to
    // INFO_DONE. The "TRA" branch leaves *next alone and goes on to the key id request.
    if (type == "NOE") {
        x->enc_type = XPI_ENC_NONE;
        QD_dev_log(h, QD_LOG_INFO, "Encryption type: None");
        info_set(h, "device_encryption", "None");
        *next = xpi_device_info::INFO_DONE;
        return Q_SM_NEXT;
    }
    if (type == "TRA") {
        x->enc_type = XPI_ENC_TRA;
        QD_dev_log(h, QD_LOG_INFO, "Encryption type: TRA");
        info_set(h, "device_encryption", "TRA");
        return Q_SM_NEXT;
    }
    // A terminal whose card data this driver cannot read must not open.
    QD_dev_log(h, QD_LOG_WARN, "Encryption type: %s UNSUPPORTED", type.c_str());
    info_set(h, "device_encryption", "Encryption type: " + type + " UNSUPPORTED");
    QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_UNSUPPORTED, "Encryption type: %s UNSUPPORTED", type.c_str());
    return Q_SM_ERROR;
}

int keyid_request(void *d, uint64_t *) {
    send(dev(d), "E14", "", XPI_TIMEOUT_INFO);
    return Q_SM_NEXT;
}

int keyid_parse(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "E14");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    long long code = QD_dev_xpi_reply_code(p);
    // The rest of the reply, at most 63 characters, is copied before the parser is destroyed,
    // although it is used only when the code is 0.
    const std::string rest = rest_of(p).substr(0, 63);
    Q_parser_destroy(p);
    // Only code 1 fails the operation. Any other non-zero code, or a reply with code 0 and no key
    // id, is just logged, and the flow goes on without device_encryption_keyid being set.
    if (code == 1) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not pull key id");
        return Q_SM_ERROR;
    }
    if (code != 0) {
        QD_dev_log(h, QD_LOG_INFO, "Unknown response code pulling E14 key id: %lld", code);
    } else if (rest.empty()) {
        QD_dev_log(h, QD_LOG_INFO, "Failed to read keyid");
    } else {
        info_set(h, "device_encryption_keyid", rest);
    }
    return Q_SM_NEXT;
}

int info_done(void *, uint64_t *) {
    return Q_SM_DONE;
}

} // namespace

extern "C" {

// Wraps a flow built by one of the functions below. A null flow gives a null machine, so a caller
// can pass on the result of a failed build and check only once.
Q_state_machine_t *QD_dev_xpi_flow_sm(Q_state_machine_t *flow) {
    if (flow == nullptr) {
        return nullptr;
    }
    Q_state_machine_t *m = machine("XPI", xpi_flow::name, SM_FLAGS);
    Q_state_machine_t *cm = cancel_cleanup();
    add(m, xpi_flow::START, "Starting", starting, cm);
    // The local handle to the clean-up machine is given up once START has been registered with it.
    // The flow passed to add_sub is not destroyed here.
    Q_state_machine_destroy(cm);
    add_sub(m, xpi_flow::RUN, "Running", flow);
    return m;
}

// The cancel comes first so that the terminal has left any earlier command before the prompt is
// set. Identification runs last as a nested machine, so its errors, such as an unsupported model
// or a swapped device, come up during the open.
Q_state_machine_t *QD_dev_xpi_flow_open(void) {
    Q_state_machine_t *m = machine("Device open", xpi_open::name, SM_FLAGS);
    add(m, xpi_open::CANCEL, "Canceling outstanding actions", open_cancel);
    add(m, xpi_open::CANCEL_ACK, "Waiting for ACK", ack_state);
    add(m, xpi_open::IDLE_PROMPT, "Setting idle prompt", open_idle_prompt);
    add(m, xpi_open::IDLE_PROMPT_REPLY, "Processing idle prompt response", open_idle_prompt_reply);
    add(m, xpi_open::SHOW_IDLE, "Showing idle", show_idle);
    add(m, xpi_open::SHOW_IDLE_ACK, "Waiting for ACK", ack_state);
    add_sub(m, xpi_open::DEVICE_INFO, "Getting device information", QD_dev_xpi_flow_device_info());
    return m;
}

// Much shorter than the normal open: one idle request, with its own timeout, and its ACK. It
// neither cancels, sets the prompt nor reads the device information again.
Q_state_machine_t *QD_dev_xpi_flow_open_reboot(void) {
    Q_state_machine_t *m = machine("Device open - reboot", xpi_open_reboot::name, SM_FLAGS);
    add(m, xpi_open_reboot::STATUS, "Sending status request", reboot_status);
    add(m, xpi_open_reboot::ACK, "Waiting for ACK", ack_state);
    return m;
}

Q_state_machine_t *QD_dev_xpi_flow_reset(void) {
    Q_state_machine_t *m = machine("Reset", xpi_reset_flow::name, SM_FLAGS);
    add(m, xpi_reset_flow::SEND, "Sending reset", reset_send);
    add(m, xpi_reset_flow::ACK, "Processing reset response", ack_state);
    // show_idle doubles as the query: once the reset is acknowledged, an "S01" that is
    // acknowledged too shows that the terminal is answering commands again.
    add(m, xpi_reset_flow::QUERY, "Sending query", show_idle);
    add(m, xpi_reset_flow::QUERY_ACK, "Processing query response", ack_state);
    return m;
}

// Each request state is paired with a parse state that waits for the reply, so only one command is
// outstanding at a time. INFO_DONE must stay registered even though it does no work, since it is
// the target of the jump for unencrypted terminals.
Q_state_machine_t *QD_dev_xpi_flow_device_info(void) {
    Q_state_machine_t *m = machine("Device infomation", xpi_device_info::name, SM_FLAGS);
    add(m, xpi_device_info::INFO_REQUEST, "Requesting device information", info_request);
    add(m, xpi_device_info::INFO_PARSE, "Parsing device information", info_parse);
    add(m, xpi_device_info::ENCRYPTION_REQUEST, "Requesting device encryption type", encryption_request);
    add(m, xpi_device_info::ENCRYPTION_PARSE, "Parsing device encryption type response", encryption_parse);
    add(m, xpi_device_info::KEYID_REQUEST, "Requesting device encryption keyid", keyid_request);
    add(m, xpi_device_info::KEYID_PARSE, "Parsing device encryption keyid", keyid_parse);
    add(m, xpi_device_info::INFO_DONE, "Finishing device information request", info_done);
    return m;
}

} // extern "C"
