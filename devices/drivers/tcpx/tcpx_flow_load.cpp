// The EMV parameter load: the init data goes to VEGA in chunks inside an
// open session, the load identifier is saved on the terminal and VEGA's
// automatic initialisation enabled.  And the request that makes VEGA
// reload the init file it saved.
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The states of the EMV load machine.
#define TCPX_LOAD_STATES(S)                                                                                  \
    S(SHOW_LOADING, 1)                                                                                       \
    S(SESSION_OPEN, 2)                                                                                       \
    S(GENERATE, 3)                                                                                           \
    S(SEND_INIT_DATA, 4)                                                                                     \
    S(SETTLE, 7)                                                                                             \
    S(SAVE_LOADID, 8)                                                                                        \
    S(AUTOINIT_SEND, 9)                                                                                      \
    S(AUTOINIT_ANSWER, 10)
// The numbers are shared by the machines that make up one load: SEND_INIT_DATA is 4, the
// send-init-data machine counts its own states 4 to 6, SETTLE goes on at 7 and the clean-up takes
// 11. The order in which states run comes from the add calls in the builders below.
Q_SM_STATES(tcpx_load, TCPX_LOAD_STATES)
#undef TCPX_LOAD_STATES

// The state of the EMV load's clean-up.
#define TCPX_LOAD_CLEANUP_STATES(S) S(CLOSE_SESSION, 11)
Q_SM_STATES(tcpx_load_cleanup, TCPX_LOAD_CLEANUP_STATES)
#undef TCPX_LOAD_CLEANUP_STATES

// The states of the init-from-file machine.
#define TCPX_EMV_INIT_STATES(S)                                                                              \
    S(FROM_FILE_SEND, 1)                                                                                     \
    S(FROM_FILE_ACK, 2)                                                                                      \
    S(FROM_FILE_ANSWER, 3)
Q_SM_STATES(tcpx_emv_init, TCPX_EMV_INIT_STATES)
#undef TCPX_EMV_INIT_STATES

// The states of the send-init-data machine.
#define TCPX_INIT_DATA_STATES(S)                                                                             \
    S(SEND_CHUNK, 4)                                                                                         \
    S(CHUNK_ACK, 5)                                                                                          \
    S(CHUNK_ANSWER, 6)
Q_SM_STATES(tcpx_init_data, TCPX_INIT_DATA_STATES)
#undef TCPX_INIT_DATA_STATES

constexpr uint32_t LOAD_FLAGS = FLAGS | Q_SM_FLAG_CLEANUP_ON_DONE;
// Ties the load's flags to one number: if FLAGS or the clean-up flag changes its value, the build
// stops here instead of the machine running with other flags.
static_assert(LOAD_FLAGS == 144);
constexpr uint64_t TEXT_LOADING = 64;
// A chunk carries a flag byte and at most this much of the stream.
constexpr size_t CHUNK = 497;
// These go to QD_vega_send_emv as its last argument: 2000 for a chunk with more behind it, 4500
// for the last chunk, 4000 for the request to reload the saved file.
constexpr uint64_t RESEND_CHUNK_MS = 2000;
constexpr uint64_t RESEND_LAST_MS = 4500;
constexpr uint64_t RESEND_FROM_FILE_MS = 4000;
// Reason codes the two answer handlers tell apart. They do not judge all of them alike: RC_ACK
// ends a reload from file well, but after the last chunk of a load it is an error.
constexpr uint8_t RC_OK_NO_MAC = 9, RC_ACK = 10, RC_CLESS_FAIL = 17, RC_CLESS_FAIL_NO_MAC = 18,
                  RC_MAC_FAIL = 174, RC_NAK = 176, RC_AUTH_INVALID = 177, RC_AUTH_TAG = 178;
const char SEND_DESCR[] = "send EMV init data";
// A format string with one %s, so each log call that uses it must pass the name of the operation
// as well.
const char CLESS_REFUSED[] = "%s failed (vega): contactless enabled, but contactless EMV parameters weren't "
                             "accepted during initialization";

// Gives a copy of the part of the stream not yet sent. A missing entry and a null pointer both
// come back as an empty string, so callers need only one test for "nothing left". The length is
// passed explicitly, so NUL bytes inside the stream survive.
std::string remaining(QD_t *h) {
    const void *data = nullptr;
    size_t len = 0;
    if (!Q_hash_multi_u64_get_bytes(st(h), TCPX_INIT_DATA, &data, &len) || data == nullptr) {
        return "";
    }
    return std::string(static_cast<const char *>(data), len);
}

// Replaces the unsent part of the stream. The old entry is removed first, and an empty rest is not
// stored again, so after the last chunk the state holds no TCPX_INIT_DATA at all.
void keep_remaining(QD_t *h, const std::string &rest) {
    Q_hash_multi_u64_remove(st(h), TCPX_INIT_DATA);
    if (!rest.empty()) {
        Q_hash_multi_u64_insert_bytes(st(h), TCPX_INIT_DATA, rest.data(), rest.size());
    }
}

// Runs as the hook of SHOW_LOADING and puts the message under TCPX_TEXT in the state, where the
// display sub-machine added with it can find its text.
bool show_loading(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_str(st(h), TCPX_TEXT, QD_msg_to_string_dev(h, TEXT_LOADING));
    return true;
}

// Builds the whole stream in one go and parks it in the state under TCPX_INIT_DATA. That entry is
// the only link to send_chunk, which takes its chunks from there.
int generate(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string data;
    if (!tcpx::build_init_data(h, data)) {
        return Q_SM_ERROR;
    }
    keep_remaining(h, data);
    return Q_SM_NEXT;
}

// Sends the next piece of the stream. A stream of 1000 bytes goes out as 497, 497 and 6 bytes,
// each behind its flag byte, so a message is at most 498 bytes long. Each wait returns before the
// stream is touched, because the state is entered again from the top and must find the same rest.
int send_chunk(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string rest = remaining(h);
    // A chunk goes out only once what was written before it (the
    // acknowledgement of VEGA's answer to the chunk before) has left; the
    // last one waits a moment more so VEGA has taken the ones before it.
    if (!rest.empty() && rest.size() <= CHUNK && QD_op_delay(h, 20)) {
        return Q_SM_WAIT;
    }
    if (wait_flush(h) != Q_SM_NEXT) {
        return Q_SM_WAIT;
    }
    // Only a machine started without init data gets here: chunk_answer comes back to SEND_CHUNK
    // only while something is left.
    if (rest.empty()) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "send init data called without any init data");
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "About to send next chunk, %d bytes remaining",
               static_cast<int>(rest.size()));
    // The comparison includes equality, so a stream of exactly 994 bytes ends with a full second
    // chunk flagged as last and no empty chunk follows. The flag byte is 1 while more is to come
    // and 0 on the last chunk.
    bool last = rest.size() <= CHUNK;
    size_t n = last ? rest.size() : CHUNK;
    std::string chunk(1, last ? '\0' : '\x01');
    chunk += rest.substr(0, n);
    rest.erase(0, n);
    // The rest is stored already shortened, which is what lets chunk_answer decide from
    // remaining() alone whether another chunk is due. Running this state again therefore sends the
    // following chunk, not this one.
    keep_remaining(h, rest);
    QD_dev_log(h, QD_LOG_DEBUG, "%d chunks left after this one",
               static_cast<int>((rest.size() + CHUNK - 1) / CHUNK));
    // The size is passed explicitly because the chunk is binary: the last one even begins with a
    // NUL byte.
    int r = QD_vega_send_emv(h, VEGA_SC_EMV_INIT, VEGA_SC_NONE, chunk.data(), chunk.size(),
                             last ? RESEND_LAST_MS : RESEND_CHUNK_MS);
    start_timer(h, TCPX_TIMEOUT_DEFAULT);
    return r;
}

// Takes VEGA's acknowledgement of the chunk. The timer is started afresh on success, so the answer
// gets a full timeout of its own rather than what the acknowledgement left over.
int chunk_ack(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int r = QD_vega_receive_ack(h, SEND_DESCR);
    if (r == Q_SM_NEXT) {
        start_timer(h, TCPX_TIMEOUT_DEFAULT);
    }
    return r;
}

// Judges VEGA's answer to one chunk and closes the loop: with data left it sets the next state to
// SEND_CHUNK, otherwise plain Q_SM_NEXT runs off the end of this machine and the load moves on to
// SETTLE.
int chunk_answer(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint8_t scode = 0, rcode = 0;
    Q_parser_t *p = nullptr;
    int r = QD_vega_receive_emv(h, SEND_DESCR, &scode, &rcode, &p, nullptr);
    // Only the service code and reason code matter here, so the parser is released before the
    // first return and no path below has to think of it.
    Q_parser_destroy(p);
    if (r == Q_SM_WAIT) {
        return r;
    }
    // The timer must keep running while the answer is still awaited, so it is stopped only after
    // the wait case has returned, for good and bad results alike.
    stop_timer(h);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (scode != VEGA_SC_EMV_INIT) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed (vega): wrong scode 0x%02X in response",
                          SEND_DESCR, scode);
        return Q_SM_ERROR;
    }
    bool more = !remaining(h).empty();
    switch (rcode) {
    // A refusal of the contactless parameters counts only on a terminal that has a contactless
    // reader. Without one the code is handled like RC_OK and the load continues.
    case RC_CLESS_FAIL:
    case RC_CLESS_FAIL_NO_MAC:
        if (QD_tcpx_has_cless(h)) {
            QD_tcpx_log_error(h, QD_RESULT_FUNCNOTSUPPORTED, CLESS_REFUSED, SEND_DESCR);
            return Q_SM_ERROR;
        }
        [[fallthrough]];
    case RC_OK:
    case RC_OK_NO_MAC:
        if (more) {
            *next = tcpx_init_data::SEND_CHUNK;
        }
        return Q_SM_NEXT;
    // A bare acknowledgement is accepted between chunks. After the last chunk a verdict on the
    // whole stream is due, so there the same code is an error.
    case RC_ACK:
        if (more) {
            *next = tcpx_init_data::SEND_CHUNK;
            return Q_SM_NEXT;
        }
        QD_tcpx_log_error(
            h, QD_RESULT_FUNCNOTSUPPORTED,
            "%s failed (vega): received unexpected ACKafter emv load, this is probably due to a bug "
            "in the contactless EMV params",
            SEND_DESCR);
        return Q_SM_ERROR;
    case RC_FAIL:
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "%s failed (vega): init data bad, validation failed",
                          SEND_DESCR);
        return Q_SM_ERROR;
    case RC_MAC_FAIL:
    case RC_AUTH_INVALID:
    case RC_AUTH_TAG:
        QD_tcpx_log_error(
            h, QD_RESULT_DEVICE_UNSUPPORTED,
            "%s failed (vega): this device expects EMV load data to be MAC'd: need to remove MAC "
            "session key from slot #4 in NAR to disable init MAC'ing",
            SEND_DESCR);
        return Q_SM_ERROR;
    case RC_NAK:
        // VEGA threw the stream away: saving the load identifier or
        // enabling the automatic initialisation would vouch for data the
        // terminal does not hold.
        QD_tcpx_log_error(h, QD_RESULT_GENERICFAIL,
                          "%s failed (vega): comms error, size mismatch in last chunk of init data",
                          SEND_DESCR);
        return Q_SM_ERROR;
    default:
        QD_tcpx_log_error(h, QD_RESULT_GENERICFAIL,
                          "%s failed (vega): unexpected reason code 0x%02X in response", SEND_DESCR, rcode);
        return Q_SM_ERROR;
    }
}

// A moment for VEGA to finish with the stream, and everything written
// gone, before the load identifier is saved.
int settle_writes(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Both steps can answer with a wait, which brings the machine back here; the flush is looked
    // at only once the delay has run out.
    if (QD_op_delay(h, 20)) {
        return Q_SM_WAIT;
    }
    return wait_flush(h);
}

int autoinit_send(void *d, uint64_t *) {
    return QD_vega_send_sync_message(dev(d), VEGA_SYNC_AUTO_INIT);
}

// Two results are checked one after the other: r says whether the response has arrived and could
// be read, result whether VEGA took the setting. Only a result of 0 finishes the load.
int autoinit_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int result = 0;
    int r = QD_vega_receive_sync_response(h, VEGA_SYNC_AUTO_INIT, "autoinit enable", &result);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (result != 0) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "autoinit enable failed");
        return Q_SM_ERROR;
    }
    return Q_SM_DONE;
}

// Asks VEGA to load the file it keeps. The request carries no data: RC_FROM_FILE in place of
// VEGA_SC_NONE is what sets it apart from a chunk, since both use VEGA_SC_EMV_INIT.
int from_file_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    if (QD_op_delay(h, 20)) {
        return Q_SM_WAIT;
    }
    QD_op_delay_reset(h);
    return QD_vega_send_emv(h, VEGA_SC_EMV_INIT, RC_FROM_FILE, nullptr, 0, RESEND_FROM_FILE_MS);
}

int from_file_ack(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int r = QD_vega_receive_ack(h, "request init from file");
    if (r == Q_SM_NEXT) {
        start_timer(h, TCPX_TIMEOUT_DEFAULT);
    }
    return r;
}

// Turns VEGA's verdict on its saved file into a result for the caller. A bad file, a missing file
// and any unknown code are all reported as QD_RESULT_DEVICENOTLOADED, with the log text telling
// them apart.
int from_file_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const char descr[] = "response to init from file";
    uint8_t scode = 0, rcode = 0;
    Q_parser_t *p = nullptr;
    int r = QD_vega_receive_emv(h, descr, &scode, &rcode, &p, nullptr);
    Q_parser_destroy(p);
    if (r == Q_SM_WAIT) {
        return r;
    }
    stop_timer(h);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (scode != VEGA_SC_EMV_INIT) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "%s failed: received response to wrong command %s (0x%02X)", descr,
                          QD_vega_scode_to_str(scode), scode);
        return Q_SM_ERROR;
    }
    switch (rcode) {
    case RC_OK:
    case RC_OK_NO_MAC:
    case RC_ACK:
        return Q_SM_DONE;
    case RC_CLESS_FAIL:
    case RC_CLESS_FAIL_NO_MAC:
        QD_tcpx_log_error(h, QD_RESULT_FUNCNOTSUPPORTED, CLESS_REFUSED, descr);
        return Q_SM_ERROR;
    case RC_FAIL:
        QD_tcpx_log_error(h, QD_RESULT_DEVICENOTLOADED, "device not loaded (init file invalid)");
        return Q_SM_ERROR;
    case RC_NOT_INITIALIZED:
        QD_tcpx_log_error(h, QD_RESULT_DEVICENOTLOADED, "device not loaded (no init file found)");
        return Q_SM_ERROR;
    default:
        QD_tcpx_log_error(h, QD_RESULT_DEVICENOTLOADED, "device not loaded (rcode: 0x%02X)", rcode);
        return Q_SM_ERROR;
    }
}

} // namespace

extern "C" {

// Builds the load as a chain of sub-machines and own states. The identifier is saved and the
// automatic initialisation enabled only after the whole stream was accepted, because an error in
// an earlier state ends the machine before it reaches them.
Q_state_machine_t *QD_tcpx_flow_load(void) {
    Q_state_machine_t *cm = machine("cleanup", tcpx_load_cleanup::name, FLAGS);
    add_cleanup_sub(cm, tcpx_load_cleanup::CLOSE_SESSION, "close emv session", QD_tcpx_flow_session_close());
    // LOAD_FLAGS adds clean-up on success, so that the session is closed after a good load too and
    // not just after a failed one.
    Q_state_machine_t *m = qd::kit::machine("EMV load", tcpx_load::name, LOAD_FLAGS);
    add_sub(m, tcpx_load::SHOW_LOADING, "Displaying loading message", QD_tcpx_flow_display_message(),
            show_loading);
    add_sub(m, tcpx_load::SESSION_OPEN, "open emv session", QD_tcpx_flow_session_open());
    // The clean-up is attached to the first state after SESSION_OPEN, the point from which there
    // is a session to close.
    add(m, tcpx_load::GENERATE, "Generating init data", generate, cm);
    add_sub(m, tcpx_load::SEND_INIT_DATA, "Sending init data", QD_tcpx_flow_send_init_data());
    add(m, tcpx_load::SETTLE, "Delay to let async stuff finish", settle_writes);
    add_sub(m, tcpx_load::SAVE_LOADID, "Saving loadid hash to device", QD_tcpx_flow_save_loadid());
    add(m, tcpx_load::AUTOINIT_SEND, "Enabling VEGA auto-initialization", autoinit_send);
    add(m, tcpx_load::AUTOINIT_ANSWER, "Receiving auto-initialization ack", autoinit_answer);
    // Destroys this function's own handle on the clean-up machine, which must not happen before
    // GENERATE has been added with it. The load machine itself goes to the caller.
    Q_state_machine_destroy(cm);
    return m;
}

// Three states that form a loop: chunk_answer jumps back to SEND_CHUNK until the stream is used
// up. The caller must have put the stream under TCPX_INIT_DATA before this machine starts.
Q_state_machine_t *QD_tcpx_flow_send_init_data(void) {
    Q_state_machine_t *m = machine("send init data", tcpx_init_data::name, FLAGS);
    add(m, tcpx_init_data::SEND_CHUNK, "Sending init data chunk", send_chunk);
    add(m, tcpx_init_data::CHUNK_ACK, "Receiving async ack", chunk_ack);
    add(m, tcpx_init_data::CHUNK_ANSWER, "Receiving response to chunk send", chunk_answer);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_emv_init(void) {
    Q_state_machine_t *m = machine("emv init from file", tcpx_emv_init::name, FLAGS);
    add(m, tcpx_emv_init::FROM_FILE_SEND, "request init from file", from_file_send);
    add(m, tcpx_emv_init::FROM_FILE_ACK, "receive ack", from_file_ack);
    add(m, tcpx_emv_init::FROM_FILE_ANSWER, "receive init from file", from_file_answer);
    return m;
}

} // extern "C"
