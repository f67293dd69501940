// The load identifier kept in the terminal's data table ("60"): read at
// open, written after an EMV parameter load.  The device information
// "loadid" follows the terminal: it changes only once a write was taken.
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The states of the get-loadid and save-loadid machines.
#define TCPX_LOADID_STATES(S)                                                                                \
    S(GET_SEND, 1)                                                                                           \
    S(GET_ANSWER, 2)                                                                                         \
    S(DELETE_SEND, 3)                                                                                        \
    S(DELETE_ANSWER, 4)                                                                                      \
    S(SAVE_SEND, 5)                                                                                          \
    S(SAVE_ANSWER, 6)
// One list serves two machines: reading uses states 1 and 2, saving 3 to 6, so a state number
// tells which of the two was running.
Q_SM_STATES(tcpx_loadid, TCPX_LOADID_STATES)
#undef TCPX_LOADID_STATES

constexpr uint64_t FIELD_LOADID = 31;

int get_send(void *d, uint64_t *) {
    request(dev(d), "60", "0");
    return Q_SM_NEXT;
}

// Reads the stored identifier into the device information. A status other than '0' or '2' is no
// failure: the identifier is then empty, and an older value in the device information is
// overwritten with that.
int get_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "loadid check", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "60" || status == '\0') {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "loadid check response was invalid");
        return Q_SM_ERROR;
    }
    std::string loadid;
    if (status == '0' || status == '2') {
        // The size is checked before cutting, so a short answer is an error and not a shortened
        // identifier.
        if (rest.size() < TCPX_LOADID_RECORD) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                              "loadid check response didn't have correct amount of data in it");
            return Q_SM_ERROR;
        }
        // The identifier is written padded with NUL bytes to the whole
        // record: it reads back up to the first NUL, however long.
        loadid = rest.substr(0, TCPX_LOADID_RECORD);
        // When the record has no NUL, find returns npos, the largest size there is, and min falls
        // back to the full length. A record of "AB12" and padding is cut to 4 characters.
        loadid.resize(std::min(loadid.find('\0'), loadid.size()));
    }
    QD_dev_log(h, QD_LOG_INFO, "Retreived loadid from device: %s", loadid.c_str());
    info_set(h, "loadid", loadid);
    return Q_SM_NEXT;
}

// Fetches the identifier from the load data for both save_send and save_answer, so what is
// recorded after the save is what was sent. A missing field becomes an empty string.
std::string wanted_loadid(QD_t *h) {
    const char *v = QD_load_get_emvfield(h->load, "", FIELD_LOADID, false);
    return v != nullptr ? v : "";
}

int delete_send(void *d, uint64_t *) {
    request(dev(d), "60", "2FF");
    return Q_SM_NEXT;
}

// Old records must be gone before the new one is written, so any status but '0' stops the save
// here.
int delete_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "loadid delete", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "60" || status != '0') {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "loadid delete all old records failed");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int save_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id = wanted_loadid(h);
    // Must come before the padding below: the count there is an unsigned subtraction, which would
    // wrap to a huge number for an identifier longer than the record.
    if (id.size() > TCPX_LOADID_RECORD) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "loadid too long (must be < 300 chars, was %d)",
                          static_cast<int>(id.size()));
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "Saving loadid to device: %s", id.c_str());
    std::string record = "1" + id;
    // The message always has the same length: the leading '1' and a full record. A 10 character
    // identifier gets TCPX_LOADID_RECORD - 10 NUL bytes behind it, and an empty one is sent as NUL
    // bytes alone.
    record.append(TCPX_LOADID_RECORD - id.size(), '\0');
    request(h, "60", record);
    return Q_SM_NEXT;
}

int save_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "loadid save", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "60" || status != '0') {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "loadid save to table failed");
        return Q_SM_ERROR;
    }
    // Reached only after the terminal reported '0', which keeps the device information from naming
    // an identifier that was not stored.
    info_set(h, "loadid", wanted_loadid(h));
    return Q_SM_NEXT;
}

} // namespace

extern "C" {

// Used as a step of the open. Its request and answer states need nothing prepared in the state
// beforehand.
Q_state_machine_t *QD_tcpx_flow_get_loadid(void) {
    Q_state_machine_t *m = machine("get loadid", tcpx_loadid::name, FLAGS);
    add(m, tcpx_loadid::GET_SEND, "Requesting saved loadid from device data", get_send);
    add(m, tcpx_loadid::GET_ANSWER, "Receiving saved loadid from device data", get_answer);
    return m;
}

// Deletes, then writes, each request waiting for its own answer. The load runs it after the init
// data has been accepted; the identifier is taken from h->load at the time of the save.
Q_state_machine_t *QD_tcpx_flow_save_loadid(void) {
    Q_state_machine_t *m = machine("save loadid", tcpx_loadid::name, FLAGS);
    add(m, tcpx_loadid::DELETE_SEND, "Requesting delete of all existing records", delete_send);
    add(m, tcpx_loadid::DELETE_ANSWER, "Receiving delete all ack", delete_answer);
    add(m, tcpx_loadid::SAVE_SEND, "Requesting save of current loadid to device data", save_send);
    add(m, tcpx_loadid::SAVE_ANSWER, "Receiving acknowledgment of loadid save to device data", save_answer);
    return m;
}

} // extern "C"
