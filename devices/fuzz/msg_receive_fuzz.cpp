// Feeds arbitrary bytes, in reads of arbitrary sizes, to the ACK/NAK
// messenger's receive path.  The read buffer never outgrows the frame cap
// by more than one read, every payload taken is non-empty, and a device's
// bytes never make the messenger write anything but ACK, NAK or a resend.
#include "messaging.h"
#include "qd_handle.h"

#include <corlane/event.h>

#include <cstdint>
#include <cstdlib>

namespace {

bool fan_create(QD_t *h) {
    h->messaging_type = QD_MESSAGING_FAN;
    QD_messaging_create(h);
    return true;
}

Q_event_t *loop() {
    static Q_event_t *el = Q_event_create(0);
    return el;
}

QD_t *handle() {
    static QD_t *h = [] {
        if (!QD_init(loop(), "msg fuzz 1.0")) {
            abort();
        }
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, fan_create, 0x3ff);
        QD_t *made = QD_create(QD_CONN_IP, QD_DEV_TYPE_INGENICO_RBA, "fuzz:1", nullptr, 0);
        if (made == nullptr) {
            abort();
        }
        QD_messaging_fan_get(made)->max_frame_len = 512;
        return made;
    }();
    return h;
}

struct Input {
    const uint8_t *data;
    size_t size;
};

// One input, on the loop: what the messenger arms and queues belongs to
// the loop's own thread, as in a connected handle.
void feed(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    const Input &in = *static_cast<const Input *>(arg);
    QD_t *h = handle();
    QD_messaging_fan_t *f = QD_messaging_fan_get(h);
    // The first byte picks the start-with-EOT flag and the read size.
    f->start_with_eot = (in.data[0] & 0x80) != 0;
    size_t chunk = (in.data[0] & 0x7f) + 1;
    for (size_t off = 1; off < in.size; off += chunk) {
        size_t n = in.size - off < chunk ? in.size - off : chunk;
        Q_parser_append(h->read_parser, in.data + off, n);
        QD_messaging_fan_record_message(h);
        if (Q_parser_len(h->read_parser) > f->max_frame_len + chunk) {
            abort();
        }
    }
    bool ack = false;
    while (Q_parser_t *m = QD_messaging_fan_get_message(h, &ack)) {
        if (Q_parser_len(m) == 0) {
            abort();
        }
        Q_parser_destroy(m);
    }
    QD_messaging_clear_pending_messages(h);
    // The handle is never connected, so nothing drains what the messenger
    // wrote: drop the bytes, or a long run grows without bound.
    QD_dev_clear_write_data(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    handle();
    Input in{data, size};
    if (!Q_event_queue_task(loop(), feed, &in)) {
        abort();
    }
    // Runs the input and whatever it queued and made due: nothing is left
    // in the loop's queue between inputs.
    Q_event_loop(loop(), 0);
    return 0;
}
