// Setting the terminal's clock to a local time ("6T").
#include "tcpx/tcpx_int.h"

#include <corlane/time.h>

using namespace tcpxf;

namespace {

// The states of the set-date-and-time machine.
#define TCPX_SET_DATETIME_STATES(S)                                                                          \
    S(DATETIME_SEND, 1)                                                                                      \
    S(DATETIME_ANSWER, 2)
// One request and its answer, with the time taken from TCPX_DATETIME in the driver state.
Q_SM_STATES(tcpx_set_datetime, TCPX_SET_DATETIME_STATES)
#undef TCPX_SET_DATETIME_STATES

int datetime_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int64_t t = 0;
    Q_tm_t tm{};
    // A missing key, a time of 0 and a failed conversion to local time are all refused before
    // anything is sent.
    if (!Q_hash_multi_u64_get_int(st(h), TCPX_DATETIME, &t) || t == 0 || !Q_time_tolocal(t, &tm)) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "timestamp is invalid");
        return Q_SM_ERROR;
    }
    char text[32];
    // The payload is a leading 1 and 14 digits: 1 February 2024, 03:04:05 gives 120240201030405,
    // which fits text with room to spare.
    Q_time_to_str(&tm, "1%Y%m%d%H%M%S", text, sizeof text);
    request(h, "6T", text);
    return Q_SM_NEXT;
}

int datetime_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "set date/time", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The reply must repeat the request's id and carry the character '0', not the number 0, as
    // status.
    if (id != "6T" || status != '0') {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "set date/time failed");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

} // namespace

extern "C" Q_state_machine_t *QD_tcpx_flow_set_datetime(void) {
    Q_state_machine_t *m = machine("set date and time", tcpx_set_datetime::name, FLAGS);
    add(m, tcpx_set_datetime::DATETIME_SEND, "Setting date and time", datetime_send);
    add(m, tcpx_set_datetime::DATETIME_ANSWER, "Checking result of set date/time request", datetime_answer);
    return m;
}
