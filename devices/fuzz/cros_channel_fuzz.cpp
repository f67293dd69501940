// Feeds arbitrary bytes, in reads of arbitrary sizes, to a running CROS
// channel (packet reader, unwrap, reassembly) and whatever whole messages
// come out of it to the CROS message reader.  No read goes past the bytes
// present (the sanitizer sees to that), no message taken is longer than
// the bytes fed, the channel's write queue never grows past its cap, and
// every input meets a running channel.
#include "cros/cros_int.h"
#include "qd_handle.h"

#include <corlane/codec.h>
#include <corlane/event.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

Q_event_t *loop() {
    static Q_event_t *el = Q_event_create(0);
    return el;
}

void io_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {}

struct Link {
    Q_io_t *io = nullptr;
    Q_io_pair_t *peer = nullptr;
};

// A serial channel through its handshake, block size 16 so that messages
// of several blocks come easily.
Link open_link() {
    Link made;
    made.io = Q_io_pair_create(Q_IO_KIND_PAIR, "fuzz", &made.peer);
    if (made.io == nullptr || QD_cros_add_channel_layer(made.io, QD_CONN_SERIAL) == nullptr ||
        !Q_io_event_add(loop(), made.io, io_cb, nullptr)) {
        abort();
    }
    Q_event_loop(loop(), 0);
    std::string reply;
    QD_cros_build_message(&reply, 0x5001, "\xDF\x3A\x02\x00\x16", 5);
    cros_channel_header_t h;
    std::string pkt;
    wrap_channel_packet(&pkt, &h, reply.data(), reply.size());
    Q_io_pair_feed(made.peer, pkt.data(), pkt.size(), nullptr);
    Q_event_loop(loop(), 0);
    if (QD_cros_channel_state(made.io) != CROS_CH_RUNNING) {
        abort();
    }
    return made;
}

Link &link() {
    static Link l = open_link();
    return l;
}

QD_t *handle() {
    static QD_t *h = [] {
        if (!QD_init(loop(), "cros fuzz 1.0")) {
            abort();
        }
        QD_t *made = QD_create(QD_CONN_BLUETOOTH, QD_DEV_TYPE_BBPOS_CROS, "fuzz", nullptr, 0);
        if (made == nullptr) {
            abort();
        }
        return made;
    }();
    return h;
}

struct Input {
    const uint8_t *data;
    size_t size;
};

void feed(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    const Input &in = *static_cast<const Input *>(arg);
    Link &l = link();
    QD_t *h = handle();
    // The first byte picks the read size.
    size_t chunk = in.data[0] + 1;
    for (size_t off = 1; off < in.size; off += chunk) {
        size_t n = in.size - off < chunk ? in.size - off : chunk;
        Q_io_pair_feed(l.peer, in.data + off, n, nullptr);
    }
    Q_event_loop(loop(), 0);
    uint8_t buf[512];
    size_t got = 0;
    size_t total = 0;
    while (Q_io_read(l.io, buf, sizeof buf, &got) == Q_IO_SUCCESS && got > 0) {
        total += got;
        Q_parser_append(h->read_parser, buf, got);
    }
    if (total > in.size) {
        abort();
    }
    for (;;) {
        uint32_t cmd = 0;
        Q_parser_t *p = nullptr;
        int r = QD_cros_receive(h, nullptr, &cmd, &p, false, "fuzz");
        if (p != nullptr && Q_parser_len(p) > in.size) {
            abort();
        }
        Q_parser_destroy(p);
        if (r != Q_SM_NEXT) {
            break;
        }
    }
    Q_parser_clear(h->read_parser);
    // What the channel answered (ACK, NAK) is dropped; the buffers start
    // over for the next input.  A channel that failed (too many NAKs, say)
    // reads nothing more, so whatever came later would pile up unread in
    // the link below it: like a connection that reports an error, the link
    // is dropped here and the next input gets a new one.
    size_t len = 0;
    Q_free(Q_io_pair_take_written(l.peer, &len, nullptr));
    QD_cros_channel_layer_reset(l.io);
    if (QD_cros_channel_state(l.io) != CROS_CH_RUNNING) {
        Q_io_destroy(l.io);
        Q_io_pair_destroy(l.peer);
        l = Link{};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    handle();
    Link &l = link();
    if (l.io == nullptr) {
        l = open_link();
    }
    // Every input meets a running channel.
    if (QD_cros_channel_state(l.io) != CROS_CH_RUNNING) {
        abort();
    }
    Input in{data, size};
    if (!Q_event_queue_task(loop(), feed, &in)) {
        abort();
    }
    Q_event_loop(loop(), 0);
    return 0;
}
