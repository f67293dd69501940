// MAC generation and verification: the data goes out in blocks of 200
// characters ("6E", the first of a verification "6G" with the MAC to
// check), each after the link ACK of the one before; the terminal answers
// after the last.
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The states of the MAC machine.
#define TCPX_MAC_STATES(S)                                                                                   \
    S(FIRST_BLOCK, 1)                                                                                        \
    S(BLOCK_ACK, 2)                                                                                          \
    S(NEXT_BLOCK, 3)                                                                                         \
    S(RESULT, 4)
Q_SM_STATES(tcpx_mac, TCPX_MAC_STATES)
#undef TCPX_MAC_STATES

constexpr size_t BLOCK = 200;
// Block numbers travel as two hex digits, and 256 blocks give a last number of FF, the highest
// that fits. The data is then at most 51200 characters, C800 in hex, which also fits the four
// digits of the length field.
constexpr size_t MAX_BLOCKS = 256;

// The mere presence of a MAC in the state makes the run a verification. An empty MAC therefore
// still counts as one and is turned down by the length check in first_block.
bool verifying(QD_t *h) {
    return Q_hash_multi_u64_has(st(h), TCPX_MAC);
}

const char *opname(QD_t *h) {
    return verifying(h) ? "verify mac" : "generate mac";
}

// Checks the input, sends block 0 with the header and stores the two counters next_block works
// with. For 450 characters there are 3 blocks, so the header begins 000201, the length field reads
// 01C2, and the first 200 characters follow.
int first_block(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    const char *op = opname(h);
    std::string mac = key_str(h, TCPX_MAC);
    if (verifying(h) && mac.size() != 8) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "%s failed, given MAC is invalid: %s", op, mac.c_str());
        return Q_SM_ERROR;
    }
    std::string dat = key_str(h, TCPX_MAC_DATA);
    if (dat.empty()) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "%s failed, not given any data", op);
        return Q_SM_ERROR;
    }
    // Rounds up: 400 characters make 2 blocks, 401 make 3. The data is known not to be empty here,
    // so blocks is at least 1 and blocks - 1 below cannot wrap.
    size_t blocks = (dat.size() + BLOCK - 1) / BLOCK;
    if (blocks > MAX_BLOCKS) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "%s failed, too much data given (%d bytes, limit is %d)",
                          op, static_cast<int>(dat.size()), static_cast<int>(BLOCK * MAX_BLOCKS));
        return Q_SM_ERROR;
    }
    unsigned last = static_cast<unsigned>(blocks - 1);
    // The MAC to check sits between the sixteen '0' characters and the length, and is there only
    // in a verification. The length is that of the whole data, not of this block.
    std::string msg = tcpx::format("00%02X01", last) + std::string(16, '0') + (verifying(h) ? mac : "") +
                      tcpx::format("%04X", static_cast<unsigned>(dat.size())) + dat.substr(0, BLOCK);
    QD_dev_log(h, QD_LOG_INFO, "Sending MAC data block 1 of %d", static_cast<int>(blocks));
    request(h, verifying(h) ? "6G" : "6E", msg);
    // TCPX_MAC_BLOCK holds the zero-based number of the block to send next, TCPX_MAC_LAST_BLOCK
    // the number of the final one.
    Q_hash_multi_u64_insert_uint(st(h), TCPX_MAC_BLOCK, 1);
    Q_hash_multi_u64_insert_uint(st(h), TCPX_MAC_LAST_BLOCK, last);
    *next = tcpx_mac::NEXT_BLOCK;
    return Q_SM_NEXT;
}

int block_ack(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // ok starts as 1 so that a false return can be read two ways: still 1 means nothing has
    // arrived yet and the state waits, 0 means the link failed.
    int ok = 1;
    if (!QD_tcpx_get_ack(h, &ok)) {
        return ok == 0 ? Q_SM_ERROR : Q_SM_WAIT;
    }
    stop_timer(h);
    return Q_SM_NEXT;
}

int next_block(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint64_t n = key_uint(h, TCPX_MAC_BLOCK), last = key_uint(h, TCPX_MAC_LAST_BLOCK);
    // With 3 blocks last is 2, so this is taken when n has reached 3. A new timer is started for
    // the terminal's answer, because no further request follows.
    if (n > last) {
        start_timer(h, TCPX_TIMEOUT_DEFAULT);
        *next = tcpx_mac::RESULT;
        return Q_SM_NEXT;
    }
    std::string dat = key_str(h, TCPX_MAC_DATA);
    QD_dev_log(h, QD_LOG_INFO, "Sending MAC data block %d of %d", static_cast<int>(n + 1),
               static_cast<int>(last + 1));
    // Block n starts at n * 200. For 450 characters block 2 begins at 400 and substr returns just
    // the 50 that are left, so the last block needs no special case.
    request(h, "6E",
            tcpx::format("%02X%02X", static_cast<unsigned>(n), static_cast<unsigned>(last)) +
                dat.substr(n * BLOCK, BLOCK));
    Q_hash_multi_u64_insert_uint(st(h), TCPX_MAC_BLOCK, n + 1);
    *next = tcpx_mac::BLOCK_ACK;
    return Q_SM_NEXT;
}

// Reads the terminal's answer after the last block. The status is judged first, because the text
// behind it is only looked at when the calculation itself succeeded.
int mac_result(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const char *op = opname(h);
    std::string id, rest;
    char status = 0;
    int r = reply(h, op, id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "6E" && id != "6G") {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "generate/verify mac failed: received response to wrong command");
        return Q_SM_ERROR;
    }
    switch (status) {
    case '0':
        break;
    case '1':
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: MAC calculation error", op);
        return Q_SM_ERROR;
    case '2':
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: key not loaded", op);
        return Q_SM_ERROR;
    case '8':
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: track data decryption error", op);
        return Q_SM_ERROR;
    // status starts as NUL, so an answer in which reply sets no status ends up here as well.
    default:
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed with unknown status code '%c'", op, status);
        return Q_SM_ERROR;
    }
    if (id == "6E") {
        // Guards the substr calls below: a generated MAC is exactly 8 characters, and anything
        // behind them is ignored.
        if (rest.size() < 8) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: mac missing or truncated in response",
                              op);
            return Q_SM_ERROR;
        }
        result_set(h, "mac", rest.substr(0, 8));
        QD_dev_log(h, QD_LOG_INFO, "mac generated: %s", rest.substr(0, 8).c_str());
        return Q_SM_NEXT;
    }
    // An empty rest is tested first so that rest[0] is not read from nothing. Only '0' counts as a
    // match; every other character is reported as a MAC failure, which callers can tell from a
    // device error.
    if (rest.empty() || rest[0] != '0') {
        QD_tcpx_log_error(h, QD_RESULT_MACFAILURE, "given MAC did not match given data");
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "mac validated: %s", key_str(h, TCPX_MAC).c_str());
    return Q_SM_NEXT;
}

} // namespace

// The order of the add calls matters for block_ack: it sets no next state, and so goes on to
// NEXT_BLOCK, added right after it.
extern "C" Q_state_machine_t *QD_tcpx_flow_mac_process(void) {
    Q_state_machine_t *m = machine("generate/verify mac", tcpx_mac::name, FLAGS);
    add(m, tcpx_mac::FIRST_BLOCK, "sending first block of mac data", first_block);
    add(m, tcpx_mac::BLOCK_ACK, "waiting for mac data send ack", block_ack);
    add(m, tcpx_mac::NEXT_BLOCK, "sending next block of mac data", next_block);
    add(m, tcpx_mac::RESULT, "receiving generate/verify result", mac_result);
    return m;
}
