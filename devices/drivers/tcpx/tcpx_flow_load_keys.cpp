// Master/session key load: the PIN, MAC and data keys given, each in the
// terminal's slot for its key management mode ("40").
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The states of the key-load machine.
#define TCPX_LOAD_KEYS_STATES(S)                                                                             \
    S(PIN_KEY_SEND, 1)                                                                                       \
    S(PIN_KEY_ANSWER, 2)                                                                                     \
    S(MAC_KEY_SEND, 3)                                                                                       \
    S(MAC_KEY_ANSWER, 4)                                                                                     \
    S(DATA_KEY_SEND, 5)                                                                                      \
    S(DATA_KEY_ANSWER, 6)
// Each key has a request state directly followed by its answer state. A key that was not given is
// skipped by jumping from its request state to the next one, past the answer that would never
// come.
Q_SM_STATES(tcpx_load_keys, TCPX_LOAD_KEYS_STATES)
#undef TCPX_LOAD_KEYS_STATES

struct Key {
    // Where the key is looked up in the machine's state; whether an entry exists there decides if
    // the key is loaded at all.
    uint64_t state_key;
    const char *name;
    // Indexed by key mode: entry 1 is used when key_mode is 1, entry 0 for any other value.
    const char *slot[2]; // master/session, session
    uint64_t next;       // the request state of the next key (0: none)
};

// The handlers below pick their key by position in this table, so its order must match the indexes
// 0, 1 and 2 they use, and each next must name the request state of the row after it.
const Key KEYS[] = {
    {TCPX_PIN_KEY, "pin encryption key", {"04", "00"}, tcpx_load_keys::MAC_KEY_SEND},
    {TCPX_MAC_KEY, "mac key", {"14", "02"}, tcpx_load_keys::DATA_KEY_SEND},
    {TCPX_DATA_KEY, "decryption key", {"24", "01"}, 0},
};

// Sends one key, or passes over it. With only a data key given, the machine goes from PIN_KEY_SEND
// to MAC_KEY_SEND to DATA_KEY_SEND without writing anything before that. When the last key is
// missing there is no state to jump to, so the machine is finished.
int key_send(QD_t *h, const Key &k, uint64_t *next) {
    if (!Q_hash_multi_u64_has(st(h), k.state_key)) {
        if (k.next == 0) {
            return Q_SM_DONE;
        }
        *next = k.next;
        return Q_SM_NEXT;
    }
    std::string key = key_str(h, k.state_key);
    // The key is held as hex text, two characters per byte: 8 bytes make 16 characters, and 20
    // bytes (a 16 byte key plus 4 check bytes) make 40. Only the length is checked here, not the
    // characters.
    if (key.size() != 16 && key.size() != 40) {
        QD_tcpx_log_error(
            h, QD_RESULT_INVALIDUSE,
            "invalid key data for %s: len must be 8 bytes (single length) or 20 bytes (double length, "
            "plus 4 byte check value)",
            k.name);
        return Q_SM_ERROR;
    }
    // key_mode is set by the open from the terminal's "5D" answer, so an open must have come
    // first. The message is the two slot digits, the key and sixteen '0' characters: 34 characters
    // for a single length key, 58 for a double length one.
    request(h, "40", std::string(k.slot[D(h)->key_mode == 1 ? 1 : 0]) + key + std::string(16, '0'));
    return Q_SM_NEXT;
}

// Checks the answer to one key. Any status but '0' ends the machine, so the keys after it are not
// sent, while those before it have already been accepted by the terminal.
int key_answer(QD_t *h, const Key &k) {
    std::string id, rest;
    char status = 0;
    int r = reply(h, "key load", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "40") {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "received response to wrong command");
        return Q_SM_ERROR;
    }
    switch (status) {
    case '0':
        // The key itself stays out of the log.
        QD_dev_log(h, QD_LOG_DEBUG, "Loaded %s", k.name);
        return Q_SM_NEXT;
    case '1':
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "load for %s failed: key management error", k.name);
        return Q_SM_ERROR;
    case '2':
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "load for %s failed: system key handling error", k.name);
        return Q_SM_ERROR;
    default:
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "load for %s failed with unknown status code '%c'",
                          k.name, status);
        return Q_SM_ERROR;
    }
}

int pin_key_send(void *d, uint64_t *next) {
    return key_send(dev(d), KEYS[0], next);
}
int pin_key_answer(void *d, uint64_t *) {
    return key_answer(dev(d), KEYS[0]);
}
int mac_key_send(void *d, uint64_t *next) {
    return key_send(dev(d), KEYS[1], next);
}
int mac_key_answer(void *d, uint64_t *) {
    return key_answer(dev(d), KEYS[1]);
}
int data_key_send(void *d, uint64_t *next) {
    return key_send(dev(d), KEYS[2], next);
}
int data_key_answer(void *d, uint64_t *) {
    return key_answer(dev(d), KEYS[2]);
}

} // namespace

// Adds the states in table order, since plain Q_SM_NEXT from an answer state leads to the state
// added after it.
extern "C" Q_state_machine_t *QD_tcpx_flow_load_keys(void) {
    Q_state_machine_t *m = machine("load master/session keys", tcpx_load_keys::name, FLAGS);
    add(m, tcpx_load_keys::PIN_KEY_SEND, "request to load pin encryption key", pin_key_send);
    add(m, tcpx_load_keys::PIN_KEY_ANSWER, "receive load pin encryption key ack", pin_key_answer);
    add(m, tcpx_load_keys::MAC_KEY_SEND, "request to load mac key", mac_key_send);
    add(m, tcpx_load_keys::MAC_KEY_ANSWER, "receive load mac key ack", mac_key_answer);
    add(m, tcpx_load_keys::DATA_KEY_SEND, "request to load decryption key", data_key_send);
    add(m, tcpx_load_keys::DATA_KEY_ANSWER, "receive load decryption key ack", data_key_answer);
    return m;
}
