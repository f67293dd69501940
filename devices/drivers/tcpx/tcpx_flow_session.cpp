// The VEGA EMV session: opening it (sequence ids and the queue start over)
// and closing it, keeping the tags the terminal dumps when it closes.
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The states of the session-open machine.
#define TCPX_SESSION_OPEN_STATES(S)                                                                          \
    S(OPEN_SEND, 1)                                                                                          \
    S(OPEN_ANSWER, 2)                                                                                        \
    S(CLOSE_FIRST, 3)
// OPEN_SEND and OPEN_ANSWER are the normal path. CLOSE_FIRST is entered only when the terminal
// says a session is already open, and leads back to OPEN_SEND for one more try.
Q_SM_STATES(tcpx_session_open, TCPX_SESSION_OPEN_STATES)
#undef TCPX_SESSION_OPEN_STATES

// The states of the session-close machine.
#define TCPX_SESSION_CLOSE_STATES(S)                                                                         \
    S(CLOSE_SEND, 4)                                                                                         \
    S(CLOSE_ANSWER, 5)                                                                                       \
    S(CLOSE_TAGS, 6)
Q_SM_STATES(tcpx_session_close, TCPX_SESSION_CLOSE_STATES)
#undef TCPX_SESSION_CLOSE_STATES

// Results a session answer may carry.
constexpr int SESSION_ALREADY_OPEN = 7;
// Taken as success by close_answer, since there is nothing left to close.
constexpr int SESSION_NOT_OPEN = 3;

int open_send(void *d, uint64_t *) {
    return QD_vega_send_sync_message(dev(d), VEGA_SYNC_OPEN);
}

// Ends the machine on result 0. On "already open" it closes and opens again once: the first 7 sets
// TCPX_REOPEN_TRIED and goes to CLOSE_FIRST, a second 7 finds the key set and settles for the
// existing session. Other results are errors.
int open_answer(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    int result = 0;
    int r = QD_vega_receive_sync_response(h, VEGA_SYNC_OPEN, "open session", &result);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (result == 0) {
        // A new session counts from fixed starting values in both directions, so ids left from the
        // previous session must not be carried over.
        D(h)->in_seq_id = 0;
        D(h)->out_seq_id = 127;
        // Cleared so that a later open with the same state may try the close again.
        Q_hash_multi_u64_remove(st(h), TCPX_REOPEN_TRIED);
        // Messages queued before the open belong to the old session and must not be read as part
        // of the new one.
        QD_tcpx_clear_async_queue(h);
        return Q_SM_DONE;
    }
    if (result == SESSION_ALREADY_OPEN && !key_bool(h, TCPX_REOPEN_TRIED)) {
        Q_hash_multi_u64_insert_bool(st(h), TCPX_REOPEN_TRIED, true);
        *next = tcpx_session_open::CLOSE_FIRST;
        return Q_SM_NEXT;
    }
    // The sequence ids and the queue are left as they are, because the session they belong to goes
    // on.
    if (result == SESSION_ALREADY_OPEN) {
        QD_dev_log(h, QD_LOG_WARN, "EMV session already open, and reopen failed. Using existing session");
        return Q_SM_DONE;
    }
    QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "open session failed");
    return Q_SM_ERROR;
}

// Runs after the close sub-machine. Only a finished close leads back to OPEN_SEND; other statuses
// are handed on unchanged.
int reopen_after_close(void *, int status, uint64_t *next) {
    if (status != Q_SM_DONE) {
        return status;
    }
    *next = tcpx_session_open::OPEN_SEND;
    return Q_SM_NEXT;
}

int close_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Holds the close back for 20 ms; until then the state is entered again without sending.
    if (QD_op_delay(h, 20)) {
        return Q_SM_WAIT;
    }
    return QD_vega_send_sync_message(h, VEGA_SYNC_CLOSE);
}

// No result code stops the flow here: a failed close is only logged, and the tags are still read.
// In a reopen this means the second open gets "already open" again and the existing session is
// used.
int close_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int result = 0;
    int r = QD_vega_receive_sync_response(h, VEGA_SYNC_CLOSE, "close session", &result);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (result == SESSION_NOT_OPEN) {
        QD_dev_log(h, QD_LOG_DEBUG, "EMV session isn't open, skipping session close");
    } else if (result != 0) {
        QD_dev_log(h, QD_LOG_WARN, "close session failed, session will remain open");
    }
    return Q_SM_NEXT;
}

// The terminal's closing message carries the transaction's last tags.
int close_tags(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint8_t scode = 0, rcode = 0;
    Q_parser_t *p = nullptr;
    int r = QD_vega_receive_emv(h, "final tags at session close", &scode, &rcode, &p, nullptr);
    if (r == Q_SM_WAIT) {
        return Q_SM_NEXT; // nothing dumped: no wait for it
    }
    if (r != Q_SM_NEXT) {
        return r;
    }
    int out = Q_SM_NEXT;
    // Only a message with no service code and return code 255 is taken as the tag dump; another
    // message is dropped without an error.
    if (scode == VEGA_SC_NONE && rcode == 255 && p != nullptr) {
        std::string all;
        while (!Q_parser_is_empty(p)) {
            std::string one;
            if (!tcpx::vega_tlv_to_std(p, one, nullptr, nullptr)) {
                QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                                  "error parsing TLV tag from session close tag dump");
                // Ends the loop, not the function: tags converted before the bad one are still
                // stored below, while the state returns the error.
                out = Q_SM_ERROR;
                break;
            }
            QD_dev_log(h, QD_LOG_DEBUG, "close session - tag: %s", one.c_str());
            all += one;
        }
        const char *nonemv =
            h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "icc_nonemv") : nullptr;
        // Tags are not stored when the result already holds a non-empty icc_nonemv.
        if (!all.empty() && (nonemv == nullptr || *nonemv == '\0')) {
            QD_icc_set(h, all.c_str(), true);
        }
    }
    Q_parser_destroy(p);
    return out;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_tcpx_flow_session_open(void) {
    Q_state_machine_t *m = machine("session open", tcpx_session_open::name, FLAGS);
    add(m, tcpx_session_open::OPEN_SEND, "Open VEGA EMV session", open_send);
    add(m, tcpx_session_open::OPEN_ANSWER, "Receiving VEGA EMV open session ack", open_answer);
    // The whole close machine runs as one state, including its tag dump, with no step before it
    // and reopen_after_close after it.
    add_sub(m, tcpx_session_open::CLOSE_FIRST, "Closing existing session before calling open again",
            QD_tcpx_flow_session_close(), nullptr, reopen_after_close);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_session_close(void) {
    Q_state_machine_t *m = machine("session close", tcpx_session_close::name, FLAGS);
    add(m, tcpx_session_close::CLOSE_SEND, "Close VEGA EMV session", close_send);
    add(m, tcpx_session_close::CLOSE_ANSWER, "Receiving VEGA EMV close session ack", close_answer);
    // Last, because the tags come after the close has been acknowledged.
    add(m, tcpx_session_close::CLOSE_TAGS, "Saving any tags dumped at close of session", close_tags);
    return m;
}

} // extern "C"
