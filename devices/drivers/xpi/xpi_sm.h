// What the XPI driver's flow files share: building machines, sending a
// request with its operation timer, the standalone ACK state, and reading
// the per-operation state.
#ifndef KESTRIX_XPI_SM_H
#define KESTRIX_XPI_SM_H

#include "driver_kit.h"
#include "qd_driver_create.h"
#include "xpi/xpi_int.h"

#include <corlane/event.h>
#include <corlane/sm.h>

#include <string>

namespace xpi {

constexpr uint32_t SM_FLAGS = Q_SM_FLAG_FLOW;

using qd::kit::dev;

inline void stop_timer(QD_t *h) {
    if (h->op_timer != nullptr) {
        Q_event_timer_stop(h->op_timer);
    }
}

inline void start_timer(QD_t *h, uint64_t ms) {
    if (ms > 0 && h->op_timer != nullptr) {
        Q_event_timer_start(h->op_timer, ms);
    }
}

// Arms the operation timer (0: none) and sends command with data.  The
// wait runs from before the write, so no answer can come ahead of it.
inline void send(QD_t *h, const char *command, const std::string &data, uint64_t timeout_ms,
                 bool with_length = false) {
    start_timer(h, timeout_ms);
    QD_dev_xpi_add_message(h, command, data.data(), data.size(), with_length);
}

inline int ack_state(void *d, uint64_t *) {
    QD_t *h = dev(d);
    if (!QD_dev_xpi_get_ack(h)) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    return Q_SM_NEXT;
}

inline std::string rest_of(Q_parser_t *p) {
    return std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
}

// Machines (with the driver's SM_FLAGS), a state, and a sub-flow (consumed)
// whose pre may prepare the keys it reads and whose post may read what it
// left.
using qd::kit::add;
using qd::kit::add_cleanup;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
using qd::kit::machine;

inline Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}

inline uint64_t get_uint(QD_t *h, uint64_t key, uint64_t dflt = 0) {
    uint64_t v = dflt;
    if (h->driver_state != nullptr && !Q_hash_multi_u64_get_uint(h->driver_state, key, &v)) {
        v = dflt;
    }
    return v;
}

inline bool get_bool(QD_t *h, uint64_t key) {
    bool v = false;
    return h->driver_state != nullptr && Q_hash_multi_u64_get_bool(h->driver_state, key, &v) && v;
}

inline std::string get_str(QD_t *h, uint64_t key) {
    const char *v =
        h->driver_state != nullptr ? Q_hash_multi_u64_get_str_direct(h->driver_state, key) : nullptr;
    return v != nullptr ? v : "";
}

inline void result_set(QD_t *h, const char *key, const std::string &value) {
    Q_hash_dict_insert(qd::result_dict(h), key, value.c_str());
}

inline std::string result_get(QD_t *h, const char *key) {
    const char *v = Q_hash_dict_get(qd::result_dict(h), key);
    return v != nullptr ? v : "";
}

// How a slot leaves the per-operation state before storing its arguments.
enum class Clear { KEEP, PARTIAL, FULL };

// The slot may run: the handle has the driver's record (the state cleared
// as asked).
inline bool ready(QD_t *h, Clear clear) {
    if (QD_dev_xpi_data(h) == nullptr) {
        return false;
    }
    if (clear != Clear::KEEP) {
        QD_dev_xpi_clear_state(h, clear == Clear::FULL);
    }
    return true;
}

using qd::install;

inline std::string msg(QD_t *h, int id) {
    const char *t = QD_msg_to_string_dev(h, id);
    return t != nullptr ? t : "";
}

// Display text ids of the framework's message table.
enum : int {
    MSG_TIP_PERCENT = 18,
    MSG_TIP_AMOUNT = 19,
    MSG_CASHBACK_AMOUNT = 20,
    MSG_OTHER = 24,
    MSG_CREDIT = 29,
    MSG_DEBIT = 30,
    MSG_GIFT = 31,
    MSG_EBTFS = 32,
    MSG_EBTCB = 34,
    MSG_SELECT_PAYMENT_TYPE = 45,
    MSG_PLEASE_WAIT = 50,
    MSG_REBOOTING = 66,
    MSG_ENTER_PIN = 80,
    MSG_ENTER_ZIP = 85,
    MSG_ENTER_PHONE = 87,
    MSG_ENTER_INVOICE = 90,
    MSG_INSERT = 106,
    MSG_SWIPE = 107,
    MSG_TAP = 108,
    MSG_WELCOME = 120,
};

} // namespace xpi

#endif
