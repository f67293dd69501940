// The helpers every flow of the RBA driver shares: the handle and its
// operation state, sending and reading replies, waits, the device
// information, and small text tools.
#include "rba/rba_flows.h"

#include "messaging.h"

#include <corlane/clock.h>
#include <corlane/rand.h>
#include <corlane/text.h>
#include <corlane/time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace rbaf {

Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}

bool key_bool(QD_t *h, uint64_t key) {
    bool v = false;
    return Q_hash_multi_u64_get_bool(st(h), key, &v) && v;
}

uint64_t key_uint(QD_t *h, uint64_t key) {
    uint64_t v = 0;
    Q_hash_multi_u64_get_uint(st(h), key, &v);
    return v;
}

std::string text_of(Q_parser_t *p) {
    std::string s(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    return s;
}

void send(QD_t *h, const std::string &msg, uint64_t timeout_ms) {
    QD_dev_rba_send(h, msg.data(), msg.size(), timeout_ms);
}

void stop_timer(QD_t *h) {
    if (h->op_timer != nullptr) {
        Q_event_timer_stop(h->op_timer);
    }
}

void drop_received(QD_t *h) {
    while (QD_messaging_has_read_messages(h)) {
        bool ack = false;
        Q_parser_destroy(QD_messaging_fan_get_message(h, &ack));
    }
}

bool reply(QD_t *h, int64_t id, std::string &body) {
    Q_parser_t *p = QD_dev_rba_get_response(h, id, nullptr);
    if (p == nullptr) {
        return false;
    }
    stop_timer(h);
    body = text_of(p);
    return true;
}

int ack_state(void *d, uint64_t *) {
    QD_t *h = dev(d);
    if (!QD_dev_rba_get_ack(h)) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    return Q_SM_NEXT;
}

Delay delay_state(QD_t *h, uint64_t ms) {
    if (QD_messaging_has_read_messages(h)) {
        QD_op_delay_reset(h);
        return Delay::GOT;
    }
    if (h->delay_running && h->delay_expired) {
        QD_op_delay_reset(h);
        return Delay::EXPIRED;
    }
    if (h->delay_running && h->delay_interrupted) {
        // A read without a whole message stopped the delay's timer: it
        // starts over, or the wait would never end.
        QD_op_delay_reset(h);
    }
    if (!h->delay_running) {
        QD_op_delay(h, ms);
    }
    return Delay::WAITING;
}

std::string info_get(QD_t *h, const char *key) {
    const char *v = h->info != nullptr ? Q_hash_dict_get(h->info, key) : nullptr;
    return v != nullptr ? v : "";
}

void info_set(QD_t *h, const char *key, const std::string &value) {
    if (h->info == nullptr) {
        h->info = Q_hash_dict_create(16, 75, 0);
    }
    Q_hash_dict_insert(h->info, key, value.c_str());
}

std::string right8(const std::string &s) {
    return s.size() >= 8 ? s : std::string(8 - s.size(), '0') + s;
}

std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The status digit that leads a "60." or "61." answer, 0 when there is none.
unsigned long long status_digit(const std::string &body) {
    return !body.empty() && body[0] >= '0' && body[0] <= '9' ? body[0] - '0' : 0;
}

// Waits for the answer to a "60." write: `ok` when the terminal took it,
// otherwise a device error naming what was written.
int write_reply(QD_t *h, int ok, const char *what) {
    std::string body;
    if (!reply(h, 60, body)) {
        return Q_SM_WAIT;
    }
    if (!body.empty() && body[0] == '2') {
        return ok;
    }
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "%s failure: %llu", what, status_digit(body));
    return Q_SM_ERROR;
}

} // namespace rbaf
