// The EPE messaging operations: requests go to the write queue as they
// are, and what was read is one HTTP reply once the reader finds it whole.
#include "epe/epe_int.h"

#include "messaging.h"

#include <corlane/http.h>

namespace {

bool has_read(QD_t *h) {
    return h->read_parser != nullptr && !Q_parser_is_empty(h->read_parser);
}

void add(QD_t *h, const uint8_t *bytes, size_t len) {
    QD_dev_add_write(h, bytes, len, 0);
}

Q_parser_t *get(QD_t *h) {
    if (!has_read(h)) {
        return nullptr;
    }
    Q_parser_t *out = Q_parser_create_data(Q_parser_data(h->read_parser), Q_parser_len(h->read_parser));
    Q_parser_clear(h->read_parser);
    return out;
}

// A whole reply is buffered: its body length stated, every byte there.
bool has_read_pending(QD_t *h) {
    if (!has_read(h)) {
        return false;
    }
    Q_http_msg_t *msg = nullptr;
    size_t used = 0;
    Q_http_result_t r =
        Q_http_read(reinterpret_cast<const char *>(Q_parser_data(h->read_parser)),
                    Q_parser_len(h->read_parser), Q_HTTP_READ_NEED_LENGTH, nullptr, &msg, &used, nullptr, 0);
    Q_http_msg_destroy(msg);
    return r == Q_HTTP_DONE;
}

bool has_write(QD_t *h) {
    return QD_dev_has_write_data(h);
}

// A whole reply that was not read is dropped with the read bytes.  Part of
// one is dropped too, and the rest must not be read as the next reply: the
// reply is given up before the next send.
void clear(QD_t *h) {
    if (has_read(h)) {
        if (QD_epe_data_t *d = QD_epe_data(h)) {
            if (d->response_awaited && !has_read_pending(h)) {
                d->awaited_until_ms = 1;
            } else {
                d->response_awaited = false;
            }
        }
    }
    QD_dev_clear_write_data(h);
}

void destroy(QD_t *, void *data) {
    delete static_cast<QD_messaging_ops_t *>(data);
}

} // namespace

extern "C" {

bool QD_dev_epe_messaging_create(QD_t *h) {
    if (h == nullptr) {
        return false;
    }
    auto *o = new QD_messaging_ops_t{};
    o->data = o;
    o->destroy = destroy;
    o->add = add;
    o->get = get;
    o->has_read = has_read;
    o->has_read_pending = has_read_pending;
    o->has_write = has_write;
    o->clear = clear;
    if (h->messenger != nullptr) {
        QD_messaging_destroy(h);
    }
    h->messenger = o;
    return true;
}

} // extern "C"
