// PROXY protocol as an I/O layer: holds back CONNECTED until the header is
// read, records the relayed client address, and hands the bytes after the
// header to the layers above.
#include "io_internal.h"

#include <cstring>

using namespace corlane::io;

namespace {

// Keeps a connection from opening for the layers above until a PROXY header has been read. The
// state goes from INIT to NEGOTIATING on the CONNECTED from below, then to OPEN or ERROR once the
// parser decides; proxy_event moves it and proxy_read answers by it. Both share buf, which gathers
// the header and then holds the bytes that came after it, to be drained before anything more is
// read from below. proxy_reset returns to INIT for a new connection.
struct ProxyLayer {
    Q_proxy_trust_cb trust = nullptr;
    void *trust_arg = nullptr;
    std::string buf;
    int state = Q_IO_LAYER_INIT;
    std::string err;
};

ProxyLayer *proxy_of(Q_io_layer_t *l) {
    return static_cast<ProxyLayer *>(Q_io_layer_handle(l));
}

int proxy_event(Q_io_layer_t *l, Q_event_type_t *type) {
    ProxyLayer *p = proxy_of(l);
    Q_io_t *io = Q_io_layer_io(l);
    if (*type == Q_EVENT_CONNECTED && p->state == Q_IO_LAYER_INIT) {
        p->state = Q_IO_LAYER_NEGOTIATING;
        return Q_IO_LAYER_CONSUME;
    }
    if (*type != Q_EVENT_READ || p->state == Q_IO_LAYER_OPEN) {
        return Q_IO_LAYER_PASS;
    }
    if (p->state != Q_IO_LAYER_NEGOTIATING) {
        return Q_IO_LAYER_CONSUME;
    }
    uint8_t chunk[4096];
    for (;;) {
        size_t got = 0;
        // Any result but success ends the loop, and what was gathered so far is still parsed.
        if (Q_io_layer_read(l, chunk, sizeof chunk, &got, nullptr) != Q_IO_SUCCESS) {
            break;
        }
        p->buf.append(reinterpret_cast<const char *>(chunk), got);
        if (p->buf.size() > 16 + 4096) {
            break; // longer than any header: the parser says so below
        }
    }
    Q_proxy_info_t info;
    char err[128] = {0};
    long n = Q_proxy_parse(reinterpret_cast<const uint8_t *>(p->buf.data()), p->buf.size(), &info, err,
                           sizeof err);
    // The parser's 0 means the header is incomplete. Past 4112 bytes that becomes an error, so a
    // peer cannot make buf grow without end.
    if (n == 0 && p->buf.size() > 16 + 4096) {
        n = -1;
        std::snprintf(err, sizeof err, "PROXY header too long");
    }
    if (n == 0) {
        return Q_IO_LAYER_CONSUME;
    }
    if (n < 0) {
        p->state = Q_IO_LAYER_ERROR;
        p->err = err;
        Q_io_layer_set_error(l, err);
        *type = Q_EVENT_ERROR;
        return Q_IO_LAYER_PASS;
    }
    // n is the header's length: of 40 bytes with a header of 28, the last 12 stay for proxy_read.
    p->buf.erase(0, static_cast<size_t>(n));
    // Without a trust callback every relayed header is accepted, and a header that relays no
    // client is not put to it.
    if (info.relayed && p->trust != nullptr && !p->trust(io, &info, p->trust_arg)) {
        // A peer that may not relay clients: its connection is refused.
        p->state = Q_IO_LAYER_ERROR;
        p->err = "PROXY header from a peer that may not relay clients";
        Q_io_layer_set_error(l, p->err.c_str());
        *type = Q_EVENT_ERROR;
        return Q_IO_LAYER_PASS;
    }
    p->state = Q_IO_LAYER_OPEN;
    if (info.relayed) {
        io->has_proxy_info = true;
        io->proxy_info = info;
    }
    // The CONNECTED handler may destroy the object, and p with it, so the copied token is checked
    // before p is used again. The leftover bytes need a READ of their own because they have
    // already left the layer below.
    AliveToken alive = io->alive;
    Q_io_layer_raise(l, Q_EVENT_CONNECTED);
    if (alive->load() && !p->buf.empty()) {
        Q_io_layer_raise(l, Q_EVENT_READ);
    }
    return Q_IO_LAYER_CONSUME;
}

int proxy_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *meta) {
    ProxyLayer *p = proxy_of(l);
    *got = 0;
    if (p->state == Q_IO_LAYER_ERROR) {
        return Q_IO_ERROR;
    }
    if (p->state != Q_IO_LAYER_OPEN) {
        return Q_IO_WOULDBLOCK;
    }
    if (!p->buf.empty()) {
        size_t n = p->buf.size() < len ? p->buf.size() : len;
        std::memcpy(buf, p->buf.data(), n);
        p->buf.erase(0, n);
        *got = n;
        return Q_IO_SUCCESS;
    }
    return Q_io_layer_read(l, buf, len, got, meta);
}

void proxy_reset(Q_io_layer_t *l) {
    ProxyLayer *p = proxy_of(l);
    p->buf.clear();
    p->state = Q_IO_LAYER_INIT;
    p->err.clear();
}

} // namespace

namespace corlane::io {

bool add_proxy_layer(Q_io_t *io, Q_proxy_trust_cb trust, void *arg) {
    Q_io_layer_cbs_t cbs{};
    cbs.read = proxy_read;
    cbs.process_event = proxy_event;
    cbs.reset = proxy_reset;
    cbs.destroy = [](void *h) { delete static_cast<ProxyLayer *>(h); };
    cbs.state = [](Q_io_layer_t *l) { return proxy_of(l)->state; };
    cbs.error_message = [](Q_io_layer_t *l) { return proxy_of(l)->err.c_str(); };
    // The layer's destroy callback deletes it.
    auto *p = new ProxyLayer;
    p->trust = trust;
    p->trust_arg = arg;
    return Q_io_layer_add(io, "PROXY", p, &cbs) != nullptr;
}

} // namespace corlane::io
