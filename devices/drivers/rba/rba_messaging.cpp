// The RBA message layer over the ACK/NAK messenger: a message is a
// two-digit id, a '.', then its fields.  Reading takes the next message
// with its id; waiting for a reply drops (and logs) every other id, so a
// late or stray message is never taken for the answer.
#include "rba/rba_int.h"

#include "messaging.h"
#include "qd_format.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reads the id off a received message: the parser from its fields on, or
// NULL (freed, logged) when it has none.  p may be NULL.
Q_parser_t *message_id(QD_t *h, Q_parser_t *p, int64_t *id) {
    *id = -1;
    if (p == nullptr) {
        return nullptr;
    }
    uint8_t d0 = 0, d1 = 0;
    if (!Q_parser_peek_byte(p, 0, &d0) || !Q_parser_peek_byte(p, 1, &d1) || d0 < '0' || d0 > '9' ||
        d1 < '0' || d1 > '9') {
        QD_dev_log(h, QD_LOG_WARN, "Message type missing: Data was dropped (%zu bytes).", Q_parser_len(p));
        Q_parser_destroy(p);
        return nullptr;
    }
    *id = (d0 - '0') * 10 + (d1 - '0');
    Q_parser_consume(p, 2);
    Q_parser_consume(p, 1); // the '.'
    return p;
}

} // namespace

extern "C" {

void QD_dev_rba_send(QD_t *h, const void *data, size_t len, uint64_t timeout_ms) {
    if (h == nullptr) {
        return;
    }
    QD_messaging_add_message(h, data, len);
    if (timeout_ms > 0 && h->op_timer != nullptr) {
        Q_event_timer_start(h->op_timer, timeout_ms);
    }
}

Q_parser_t *QD_dev_rba_get_message(QD_t *h, int64_t *id, bool *ack_seen) {
    bool ack = false;
    Q_parser_t *p = QD_messaging_fan_get_message(h, &ack);
    if (ack_seen != nullptr) {
        *ack_seen = ack;
    }
    return message_id(h, p, id);
}

Q_parser_t *QD_dev_rba_get_response(QD_t *h, int64_t id, bool *ack_seen) {
    if (ack_seen != nullptr) {
        *ack_seen = false;
    }
    while (QD_messaging_has_read_messages(h)) {
        int64_t got = -1;
        bool ack = false;
        Q_parser_t *p = QD_messaging_fan_get_message(h, &ack);
        if (ack && ack_seen != nullptr) {
            *ack_seen = true;
        }
        if (ack && id == -1) {
            // The ACK waited for: a message read with it in the same
            // packet is the terminal's next one, kept for the next wait.
            QD_messaging_fan_put_back(h, p);
            return nullptr;
        }
        p = message_id(h, p, &got);
        if (p == nullptr) {
            continue; // an ACK, or a message without an id (dropped)
        }
        if (got == id) {
            return p;
        }
        QD_dev_log(h, QD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)", "",
                   static_cast<long long>(got), Q_parser_len(p));
        Q_parser_destroy(p);
    }
    return nullptr;
}

bool QD_dev_rba_get_ack(QD_t *h) {
    bool ack = false;
    Q_parser_t *p = QD_dev_rba_get_response(h, -1, &ack);
    Q_parser_destroy(p);
    return ack;
}

void QD_dev_rba_set_result(QD_t *h, QD_result_t code, const char *format, ...) {
    if (h == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    qd::set_result_v(h, code, QD_LOG_ERROR, QD_dev_rba_dialect(h)->name, format, ap);
    va_end(ap);
}

} // extern "C"
