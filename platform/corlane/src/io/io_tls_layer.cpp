// TLS as an I/O layer: ciphertext travels through the layers below, clear
// text through the layers above.  The owner sees CONNECTED only once the
// handshake is done, and ERROR when it fails.
#include "io_internal.h"
#include "tls_session.h"

using namespace corlane::io;
using corlane::tls::Session;

namespace {

struct TlsLayer {
    bool server = false;
    Q_tls_clientctx_t *cctx = nullptr;
    Q_tls_serverctx_t *sctx = nullptr;
    std::string host;
    std::unique_ptr<Session> sess;
    std::string early; // clear text written before the handshake ended
    // Ciphertext the layer below refused (its buffer was full): it goes out
    // first, before anything else is encrypted.  A record once encrypted
    // must reach the peer, or every later one fails to decrypt.
    std::string unsent;
    int state = Q_IO_LAYER_INIT;
    std::string err;
    bool below_closed = false;

    ~TlsLayer() {
        Q_tls_clientctx_destroy(cctx);
        Q_tls_serverctx_destroy(sctx);
    }

    void renew() {
        sess = server ? Session::server(sctx) : Session::client(cctx, host);
        state = Q_IO_LAYER_INIT;
        early.clear();
        unsent.clear();
        err.clear();
        below_closed = false;
    }
};

TlsLayer *tls_of(Q_io_layer_t *l) {
    return static_cast<TlsLayer *>(Q_io_layer_handle(l));
}

// Writes the refused ciphertext below; Q_IO_WOULDBLOCK while it is still
// refused (the layer below then raises WRITE when it can take more).
int flush_unsent(Q_io_layer_t *l) {
    TlsLayer *t = tls_of(l);
    if (t->unsent.empty()) {
        return Q_IO_SUCCESS;
    }
    int r = Q_io_layer_write(l, t->unsent.data(), t->unsent.size(), nullptr);
    if (r == Q_IO_SUCCESS) {
        std::string().swap(t->unsent);
    }
    return r;
}

// Sends the session's output below.  Output the layer below refuses is kept
// and sent first later: the clear text behind it was taken.
int flush(Q_io_layer_t *l) {
    TlsLayer *t = tls_of(l);
    int r = flush_unsent(l);
    if (r != Q_IO_SUCCESS && r != Q_IO_WOULDBLOCK) {
        return r;
    }
    if (!t->sess || !t->sess->has_output()) {
        return Q_IO_SUCCESS;
    }
    std::string out = t->sess->take_output();
    if (r == Q_IO_SUCCESS) {
        r = Q_io_layer_write(l, out.data(), out.size(), nullptr);
        if (r != Q_IO_WOULDBLOCK) {
            return r;
        }
    }
    t->unsent += out;
    return Q_IO_SUCCESS;
}

// Moves every ciphertext byte waiting below into the session.  Once the
// session is closed (shut down by its owner, or by the peer) nothing more
// is decrypted: what still arrives is read and dropped, or a peer that goes
// on sending would have it pile up in the session's buffer.
void pump(Q_io_layer_t *l) {
    TlsLayer *t = tls_of(l);
    uint8_t buf[kReadChunk];
    const bool drop = t->state == Q_IO_LAYER_CLOSED;
    for (;;) {
        size_t got = 0;
        int r = Q_io_layer_read(l, buf, sizeof buf, &got, nullptr);
        if (r != Q_IO_SUCCESS) {
            if (r == Q_IO_DISCONNECT || r == Q_IO_ERROR) {
                t->below_closed = true;
            }
            return;
        }
        if (!drop) {
            t->sess->feed(buf, got);
        }
    }
}

void fail(Q_io_layer_t *l) {
    TlsLayer *t = tls_of(l);
    t->state = Q_IO_LAYER_ERROR;
    t->err = t->sess ? t->sess->error() : "TLS session could not be created";
    flush(l); // the alert, so the peer learns why
    Q_io_layer_set_error(l, ("TLS: " + t->err).c_str());
}

// Runs the handshake; true when it just finished.
bool advance(Q_io_layer_t *l) {
    TlsLayer *t = tls_of(l);
    Session::State st = t->sess->handshake();
    flush(l);
    if (st == Session::State::Open) {
        t->state = Q_IO_LAYER_OPEN;
        if (!t->early.empty()) {
            std::string e;
            e.swap(t->early);
            t->sess->write(reinterpret_cast<const uint8_t *>(e.data()), e.size());
            flush(l);
        }
        return true;
    }
    if (st == Session::State::Error) {
        fail(l);
    }
    return false;
}

int tls_event(Q_io_layer_t *l, Q_event_type_t *type) {
    TlsLayer *t = tls_of(l);
    if (!t->sess) {
        fail(l);
        *type = Q_EVENT_ERROR;
        return Q_IO_LAYER_PASS;
    }
    switch (*type) {
    case Q_EVENT_CONNECTED:
        t->state = Q_IO_LAYER_NEGOTIATING;
        if (!t->server) {
            advance(l);
            if (t->state == Q_IO_LAYER_ERROR) {
                *type = Q_EVENT_ERROR;
                return Q_IO_LAYER_PASS;
            }
        }
        return Q_IO_LAYER_CONSUME;
    case Q_EVENT_READ:
        if (t->state == Q_IO_LAYER_OPEN || t->state == Q_IO_LAYER_CLOSED) {
            return Q_IO_LAYER_PASS;
        }
        if (t->state != Q_IO_LAYER_NEGOTIATING) {
            return Q_IO_LAYER_CONSUME;
        }
        pump(l);
        if (advance(l)) {
            Q_io_t *io = Q_io_layer_io(l);
            AliveToken alive = io->alive;
            Q_io_layer_raise(l, Q_EVENT_CONNECTED);
            if (alive->load()) {
                Q_io_layer_raise(l, Q_EVENT_READ);
            }
            return Q_IO_LAYER_CONSUME;
        }
        if (t->state == Q_IO_LAYER_ERROR) {
            *type = Q_EVENT_ERROR;
            return Q_IO_LAYER_PASS;
        }
        return Q_IO_LAYER_CONSUME;
    case Q_EVENT_DISCONNECTED:
        if (t->state == Q_IO_LAYER_NEGOTIATING) {
            t->state = Q_IO_LAYER_ERROR;
            t->err = "connection closed during the TLS handshake";
        } else if (t->state == Q_IO_LAYER_OPEN) {
            t->state = Q_IO_LAYER_CLOSED;
        }
        return Q_IO_LAYER_PASS;
    case Q_EVENT_WRITE:
        // The refused ciphertext goes first; the owner hears WRITE only once
        // it is out (while it is refused the layer below raises WRITE again).
        if (t->state != Q_IO_LAYER_OPEN || flush_unsent(l) == Q_IO_WOULDBLOCK) {
            return Q_IO_LAYER_CONSUME;
        }
        return Q_IO_LAYER_PASS;
    default:
        return Q_IO_LAYER_PASS;
    }
}

int tls_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    TlsLayer *t = tls_of(l);
    *got = 0;
    if (!t->sess) {
        return Q_IO_ERROR;
    }
    if (t->state == Q_IO_LAYER_ERROR) {
        return Q_IO_ERROR;
    }
    if (t->state != Q_IO_LAYER_OPEN && t->state != Q_IO_LAYER_CLOSED) {
        return t->below_closed ? Q_IO_DISCONNECT : Q_IO_WOULDBLOCK;
    }
    pump(l);
    Session::Io r = t->sess->read(static_cast<uint8_t *>(buf), len, got);
    flush(l);
    switch (r) {
    case Session::Io::Ok:
        return Q_IO_SUCCESS;
    case Session::Io::WouldBlock:
        return t->below_closed ? Q_IO_DISCONNECT : Q_IO_WOULDBLOCK;
    case Session::Io::Closed:
        t->state = Q_IO_LAYER_CLOSED;
        return Q_IO_DISCONNECT;
    default:
        fail(l);
        return Q_IO_ERROR;
    }
}

int tls_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *) {
    TlsLayer *t = tls_of(l);
    if (!t->sess || t->state == Q_IO_LAYER_ERROR) {
        return Q_IO_ERROR;
    }
    if (t->state == Q_IO_LAYER_CLOSED) {
        return Q_IO_DISCONNECT;
    }
    if (t->state != Q_IO_LAYER_OPEN) {
        t->early.append(static_cast<const char *>(data), len);
        return Q_IO_SUCCESS;
    }
    // While earlier ciphertext is refused the clear text is not taken: the
    // caller keeps it and writes it again on WRITE.
    int r = flush_unsent(l);
    if (r != Q_IO_SUCCESS) {
        return r;
    }
    if (t->sess->write(static_cast<const uint8_t *>(data), len) != Session::Io::Ok) {
        fail(l);
        return Q_IO_ERROR;
    }
    return flush(l);
}

void tls_shutdown(Q_io_layer_t *l) {
    TlsLayer *t = tls_of(l);
    if (t->sess && t->state == Q_IO_LAYER_OPEN) {
        t->sess->shutdown();
        flush(l);
        t->state = Q_IO_LAYER_CLOSED;
    }
}

void tls_reset(Q_io_layer_t *l) {
    tls_of(l)->renew();
}
int tls_state(Q_io_layer_t *l) {
    return tls_of(l)->state;
}
const char *tls_error(Q_io_layer_t *l) {
    return tls_of(l)->err.c_str();
}

bool add(Q_io_t *io, TlsLayer *t) {
    t->renew();
    Q_io_layer_cbs_t cbs{};
    cbs.read = tls_read;
    cbs.write = tls_write;
    cbs.process_event = tls_event;
    cbs.reset = tls_reset;
    cbs.shutdown = tls_shutdown;
    cbs.destroy = [](void *h) { delete static_cast<TlsLayer *>(h); };
    cbs.state = tls_state;
    cbs.error_message = tls_error;
    return Q_io_layer_add(io, "TLS", t, &cbs) != nullptr;
}

} // namespace

namespace corlane::io {

bool add_tls_client_layer(Q_io_t *io, Q_tls_clientctx_t *ctx, const std::string &host) {
    auto *t = new TlsLayer;
    t->cctx = Q_tls_clientctx_ref(ctx);
    t->host = host;
    return add(io, t);
}

bool tls_layer_unread_input(Q_io_layer_t *layer) {
    TlsLayer *t = tls_of(layer);
    return t->sess && t->sess->has_unread_input();
}

bool add_tls_server_layer(Q_io_t *io, Q_tls_serverctx_t *ctx) {
    auto *t = new TlsLayer;
    t->server = true;
    t->sctx = Q_tls_serverctx_ref(ctx);
    return add(io, t);
}

bool tls_layer_info(Q_io_layer_t *layer, int64_t *ms, std::string *proto, std::string *cipher, bool *reused) {
    TlsLayer *t = tls_of(layer);
    if (!t->sess || t->state < Q_IO_LAYER_OPEN || t->state == Q_IO_LAYER_ERROR) {
        return false;
    }
    *ms = t->sess->negotiation_ms();
    *proto = t->sess->protocol();
    *cipher = t->sess->cipher();
    *reused = t->sess->session_reused();
    return true;
}

bool tls_layer_verify_error(Q_io_layer_t *layer, std::string *why) {
    TlsLayer *t = tls_of(layer);
    if (t->server || !t->sess || t->sess->verify_error().empty()) {
        return false;
    }
    *why = t->sess->verify_error();
    return true;
}

bool tls_layer_peer_subject(Q_io_layer_t *layer, std::string *subject) {
    TlsLayer *t = tls_of(layer);
    if (!t->sess || t->state < Q_IO_LAYER_OPEN || t->state == Q_IO_LAYER_ERROR) {
        return false;
    }
    *subject = t->sess->peer_subject();
    return !subject->empty();
}

} // namespace corlane::io
