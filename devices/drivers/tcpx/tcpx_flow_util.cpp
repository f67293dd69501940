// What the TCPX flows share: the per-operation state, the device
// information, the operation timer, and one request and its generic reply.
#include "tcpx/tcpx_int.h"

namespace tcpxf {

QD_tcpx_data_t *D(QD_t *h) {
    return QD_tcpx_data(h);
}

Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}

// A missing key reads as false, so flows clear a flag by removing it.
bool key_bool(QD_t *h, uint64_t key) {
    bool v = false;
    return Q_hash_multi_u64_get_bool(st(h), key, &v) && v;
}

// A missing key reads as 0 and cannot be told from a stored 0.
uint64_t key_uint(QD_t *h, uint64_t key) {
    uint64_t v = 0;
    Q_hash_multi_u64_get_uint(st(h), key, &v);
    return v;
}

// Returns a copy, which stays valid when the key is later replaced or removed.
std::string key_str(QD_t *h, uint64_t key) {
    const char *v = Q_hash_multi_u64_get_str_direct(st(h), key);
    return v != nullptr ? v : "";
}

// Does nothing on a device without an operation timer, so callers need no check of their own.
void start_timer(QD_t *h, uint64_t ms) {
    if (h->op_timer != nullptr) {
        Q_event_timer_start(h->op_timer, ms);
    }
}

void stop_timer(QD_t *h) {
    if (h->op_timer != nullptr) {
        Q_event_timer_stop(h->op_timer);
    }
}

std::string info_get(QD_t *h, const char *key) {
    const char *v = h->info != nullptr ? Q_hash_dict_get(h->info, key) : nullptr;
    return v != nullptr ? v : "";
}

// The dictionary is created by the first value set; info_get reads a missing one as "".
void info_set(QD_t *h, const char *key, const std::string &value) {
    if (h->info == nullptr) {
        h->info = Q_hash_dict_create(16, 75, 0);
    }
    Q_hash_dict_insert(h->info, key, value.c_str());
}

void result_set(QD_t *h, const char *key, const std::string &value) {
    Q_hash_dict_insert(qd::result_dict(h), key, value.c_str());
}

// Queues the message and starts the operation timer, which reply() stops. The payload goes by
// length, so it may contain zero bytes.
void request(QD_t *h, const char *id, const std::string &payload, uint64_t ms) {
    QD_tcpx_add_message(h, id, payload.data(), payload.size());
    start_timer(h, ms);
}

// Takes one generic reply. While none is there it returns Q_SM_WAIT and leaves the timer running;
// id, status and rest are set only on Q_SM_NEXT. Checking that the id and status fit the request
// is the caller's job.
int reply(QD_t *h, const char *opname, std::string &id, char &status, std::string &rest) {
    char *got = nullptr;
    uint8_t s = 0;
    int ok = 1;
    Q_parser_t *p = QD_tcpx_get_basic_message(h, &got, &s, &ok, opname);
    if (p == nullptr) {
        return ok == 0 ? Q_SM_ERROR : Q_SM_WAIT;
    }
    stop_timer(h);
    id = got != nullptr ? got : "";
    std::free(got);
    status = static_cast<char>(s);
    // Copied out before the parser that holds the bytes is destroyed.
    rest.assign(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    return Q_SM_NEXT;
}

void card_request(QD_t *h, uint8_t function, uint8_t subfunction, uint64_t ms) {
    QD_tcpx_add_card_message(h, function, subfunction, nullptr, 0);
    start_timer(h, ms);
}

// Unlike reply(), it also judges the answer: the function must be the one asked for and the status
// 0, otherwise the text in failed is recorded. The timer stops on success and failure alike.
int card_reply(QD_t *h, uint8_t function, const char *opname, const char *failed) {
    uint8_t fn = 0, status = 0;
    int ok = 1;
    Q_parser_t *p = QD_tcpx_get_card_message(h, &fn, &status, &ok, opname);
    if (p == nullptr && ok == 1) {
        return Q_SM_WAIT;
    }
    Q_parser_destroy(p);
    stop_timer(h);
    if (ok == 0) {
        return Q_SM_ERROR;
    }
    if (fn != function || status != 0) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s", failed);
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Uses a timer of its own, so that a pause can run while the operation timer watches the same
// operation.
void force_delay(QD_t *h, uint64_t ms) {
    if (D(h)->force_delay_timer != nullptr) {
        Q_event_timer_start(D(h)->force_delay_timer, ms);
    }
}

// Without a delay timer this is false, so a flow that paces itself goes on at once.
bool force_delay_running(QD_t *h) {
    return D(h)->force_delay_timer != nullptr && Q_event_timer_get_status(D(h)->force_delay_timer);
}

void result_remove(QD_t *h, const char *key) {
    if (h->result_dict != nullptr) {
        Q_hash_dict_remove(h->result_dict, key);
    }
}

std::string result_get(QD_t *h, const char *key) {
    const char *v = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, key) : nullptr;
    return v != nullptr ? v : "";
}

// Holds the flow until the output has drained, looking again after 20 ms. The reset lets the next
// use of the shared delay start afresh.
int wait_flush(QD_t *h) {
    if (QD_dev_has_write_data(h)) {
        QD_op_delay(h, 20);
        return Q_SM_WAIT;
    }
    QD_op_delay_reset(h);
    return Q_SM_NEXT;
}

// A missing key and an empty value both give "". The length is kept, so zero bytes survive.
std::string key_bytes(QD_t *h, uint64_t key) {
    const void *data = nullptr;
    size_t len = 0;
    if (!Q_hash_multi_u64_get_bytes(st(h), key, &data, &len) || data == nullptr) {
        return "";
    }
    return std::string(static_cast<const char *>(data), len);
}

// The timer starts only once the ACK is in, so the message that follows gets the full ms.
int vega_ack(QD_t *h, const char *opname, uint64_t ms) {
    int r = QD_vega_receive_ack(h, opname);
    if (r == Q_SM_NEXT) {
        start_timer(h, ms);
    }
    return r;
}

// Receives one EMV message and leaves its return code and data in the driver state, where later
// states and vega_tags find them.
int vega_message(QD_t *h, const char *opname, uint8_t &scode, uint8_t &rcode, VegaLog form) {
    Q_parser_t *p = nullptr;
    int r = QD_vega_receive_emv(h, opname, &scode, &rcode, &p, nullptr);
    if (r != Q_SM_NEXT) {
        return r;
    }
    QD_op_delay_reset(h);
    Q_hash_multi_u64_insert_uint(st(h), TCPX_VEGA_RCODE, rcode);
    if (p != nullptr && !Q_parser_is_empty(p)) {
        Q_hash_multi_u64_insert_bytes(st(h), TCPX_VEGA_DATA, Q_parser_data(p), Q_parser_len(p));
    } else {
        // An empty message must clear the data, or the previous message's tags would be read as
        // this one's.
        Q_hash_multi_u64_remove(st(h), TCPX_VEGA_DATA);
    }
    Q_parser_destroy(p);
    if (form == VegaLog::SCODE_NAME) {
        QD_dev_log(h, QD_LOG_DEBUG, "Received SCODE = %s", QD_vega_scode_to_str(scode));
    } else {
        QD_dev_log(h, QD_LOG_DEBUG, "Received SCODE = (0x%02X) %s", scode, QD_vega_scode_to_str(scode));
        QD_dev_log(h, QD_LOG_DEBUG, "Received RCODE = (0x%02X) %s", rcode, QD_vega_rcode_to_str(rcode));
    }
    return Q_SM_NEXT;
}

// Receives messages until one counts, then looks its service code up in routes. If a route fits,
// next is set and routed is true; if none does, it still returns Q_SM_NEXT with next untouched,
// and the caller has to deal with the code.
int vega_answer(QD_t *h, const char *opname, std::initializer_list<VegaRoute> routes,
                bool (*pass)(uint8_t scode, uint8_t rcode), uint8_t &scode, uint8_t &rcode, uint64_t *next,
                bool &routed, VegaLog form) {
    routed = false;
    for (;;) {
        int r = vega_message(h, opname, scode, rcode, form);
        if (r != Q_SM_NEXT) {
            return r;
        }
        // The CVM list is skipped before pass is asked, so no caller has to know about it.
        if (scode == VEGA_SC_PASS_ICC_CVM_LIST) {
            QD_dev_log(h, QD_LOG_DEBUG, "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
            continue;
        }
        // A true result from pass means the message is done with and the next one is read. The
        // timer keeps running across skipped messages.
        if (pass != nullptr && pass(scode, rcode)) {
            continue;
        }
        stop_timer(h);
        for (const VegaRoute &route : routes) {
            if (route.scode == scode) {
                *next = route.state;
                routed = true;
                break;
            }
        }
        return Q_SM_NEXT;
    }
}

int unexpected_scode(QD_t *h, uint8_t scode) {
    QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "Received message with unexpected service code: %s (0x%02X)",
                      QD_vega_scode_to_str(scode), scode);
    return Q_SM_ERROR;
}

// Handles the return codes that stop a transaction in the same way for several flows. True means
// the error is recorded and *r is set; false leaves *r alone and the code to the caller.
bool stop_common(QD_t *h, uint8_t rcode, QD_result_t chip_code, const char *chip_text, bool blocked, int *r) {
    switch (rcode) {
    case 0:
        *r = fail(h, QD_RESULT_CANCEL, "canceled");
        return true;
    // BAD_CHIP, FAIL, CARD_PROCESS_ERROR and FATAL_ERROR in the name table; the caller supplies
    // the result and text for them.
    case 156:
    case 161:
    case 169:
    case 170:
        *r = fail(h, chip_code, chip_text);
        return true;
    case 159:
        *r = fail(h, QD_RESULT_CARDREMOVED, "chip card removed prematurely");
        return true;
    case 163:
    case 173:
        // A caller that treats blocked cards itself passes false and gets the code back.
        if (!blocked) {
            return false;
        }
        *r = fail(h, QD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
        return true;
    default:
        return false;
    }
}

// Converts the tags stored by vega_message and appends them to out. The stored data is not
// changed. A bad tag ends the loop with false, but the tags before it stay in out; record decides
// whether that is an error of the operation or only a warning.
bool vega_tags(QD_t *h, const char *prefix, const char *failed, std::string &out, bool record) {
    std::string data = key_bytes(h, TCPX_VEGA_DATA);
    Q_parser_t *p = Q_parser_create_data(data.data(), data.size());
    bool ok = true;
    while (!Q_parser_is_empty(p)) {
        std::string one;
        if (!tcpx::vega_tlv_to_std(p, one, nullptr, nullptr)) {
            if (record) {
                QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s", failed);
            } else {
                QD_dev_log(h, QD_LOG_WARN, "%s", failed);
            }
            ok = false;
            break;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "%s - tag: %s", prefix, one.c_str());
        out += one;
    }
    Q_parser_destroy(p);
    return ok;
}

int fail(QD_t *h, QD_result_t code, const char *text) {
    // The text goes through "%s", so a percent sign in it is not read as a format.
    QD_tcpx_log_error(h, code, "%s", text);
    return Q_SM_ERROR;
}

// True while the pause lasts. When it is over the delay is reset, so the next call starts a new
// pause.
bool pausing(QD_t *h, uint64_t ms) {
    if (QD_op_delay(h, ms)) {
        return true;
    }
    QD_op_delay_reset(h);
    return false;
}

// Run before a display sub-machine, which takes its text from TCPX_TEXT.
bool please_wait_pre(void *d, int *, uint64_t *) {
    constexpr int TEXT_PLEASE_WAIT = 50;
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_str(st(h), TCPX_TEXT, QD_msg_to_string_dev(h, TEXT_PLEASE_WAIT));
    return true;
}

// For use after a sub-machine: a finished one leads to the given state, other statuses are passed
// on.
int done_to(int status, uint64_t *next, uint64_t to) {
    if (status != Q_SM_DONE) {
        return status;
    }
    *next = to;
    return Q_SM_NEXT;
}

} // namespace tcpxf
