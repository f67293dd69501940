// payment_server: a simulated payment server on a real TLS port.  It reads
// requests in the client library's frame, answers them from its rules, and
// logs every request it received.  See the payment_server section of the top README.md.
#include "reqlog.hpp"
#include "rules.hpp"

#include <corlane/io.h>
#include <corlane/options.h>
#include <quorvan/quorvan.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

// An empty string means the option was not given. Port 0 asks for any free port.
struct Options {
    std::string bind = "127.0.0.1";
    uint16_t port = 0;
    std::string cert, key, cert_out, scenario, log, client_ca, state, counters, key_pool;
};

struct Server;

struct Conn;

// An answer waiting for its delay.
struct Pending {
    // Points back to the connection without owning it. The ownership runs the other way: the
    // connection's pending set holds this object until remove_pending deletes it.
    Conn *conn = nullptr;
    Q_event_timer_t *timer = nullptr;
    sim::Answer::Kind kind = sim::Answer::PAIRS;
    std::string frame;
};

// State of one client link, owned by Server::conns under its number n. Callbacks receive it as a
// raw pointer, so it may be freed only through close_conn, which first stops the timers that still
// point to it.
struct Conn {
    Server *srv = nullptr;
    uint64_t n = 0;
    Q_io_t *io = nullptr;
    std::string peer;
    // Subject of the client certificate presented in the handshake ("" none).
    std::string subject;
    // rx holds received bytes that do not yet make a whole frame, and tx holds bytes the link has
    // not yet taken.
    std::string rx, tx;
    // A stalled connection gets no TLS layer, and what the client sends is read and thrown away.
    bool stalled = false;
    // Once set, no further frame is handled and answers still waiting for their delay are
    // discarded.
    bool dropping = false;
    bool close_after_write = false;
    std::set<Pending *> pending;
};

struct Server {
    Q_event_t *el = nullptr;
    Q_io_t *listener = nullptr;
    Q_tls_serverctx_t *tls = nullptr;
    sim::Rules rules;
    sim::RequestLog log;
    // Counts accepted connections from 1, refused ones included. The count is both the number the
    // rules go by and the key in conns, and it is never reused.
    uint64_t accepted = 0;
    std::map<uint64_t, std::unique_ptr<Conn>> conns;
};

// The timer goes first so that it cannot fire for a freed object. The caller must not use p
// afterwards.
void remove_pending(Pending *p) {
    Q_event_timer_remove(p->timer);
    p->conn->pending.erase(p);
    delete p;
}

void close_conn(Conn *c) {
    // remove_pending erases from the set being emptied, so the loop takes the first element anew
    // each time instead of keeping an iterator.
    while (!c->pending.empty()) {
        remove_pending(*c->pending.begin());
    }
    Q_io_destroy(c->io);
    c->srv->conns.erase(c->n); // frees c
}

// Carries the number and not the pointer. If the connection is gone by the time the task runs, the
// lookup simply finds nothing.
struct Reap {
    Server *srv;
    uint64_t n;
};

// Frees a connection outside its own callback.
void reap_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    std::unique_ptr<Reap> r(static_cast<Reap *>(arg));
    auto it = r->srv->conns.find(r->n);
    if (it != r->srv->conns.end()) {
        close_conn(it->second.get());
    }
}

void reap_later(Conn *c) {
    // Detaches the handler before queueing, so that no further event reaches a connection that is
    // about to be freed.
    Q_io_set_handler(c->io, nullptr, nullptr);
    auto *r = new Reap{c->srv, c->n};
    // If the task cannot be queued, the connection stays in conns and main closes it after the
    // loop ends.
    if (!Q_event_queue_task(c->srv->el, reap_cb, r)) {
        delete r;
    }
}

void send_bytes(Conn *c, const std::string &bytes) {
    // New bytes always join the end of tx, behind those still waiting, which keeps the answers in
    // order. tx is emptied only on success; otherwise all of it is offered again at the next write
    // event, which calls this with an empty string.
    c->tx += bytes;
    if (Q_io_write(c->io, c->tx.data(), c->tx.size()) == Q_IO_SUCCESS) {
        c->tx.clear();
    }
}

void deliver(Conn *c, sim::Answer::Kind kind, const std::string &frame) {
    // A drop sends nothing, but dropping is still set so that frames already in rx are not
    // answered.
    if (kind == sim::Answer::DROP) {
        c->dropping = true;
        Q_io_disconnect(c->io);
    } else if (kind == sim::Answer::ANSWER_DROP) {
        // The answer goes out first; the link closes once it is written.
        send_bytes(c, frame);
        c->dropping = true;
        c->close_after_write = true;
        // If everything was written at once there may be no write event to wait for, so the link
        // is closed here. Otherwise conn_cb closes it when tx runs empty.
        if (c->tx.empty()) {
            Q_io_disconnect(c->io);
        }
    } else if (kind != sim::Answer::NO_ANSWER) {
        send_bytes(c, frame);
    }
}

void pending_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *p = static_cast<Pending *>(arg);
    Conn *c = p->conn;
    // Everything needed is taken out first, because remove_pending frees p.
    sim::Answer::Kind kind = p->kind;
    std::string frame = std::move(p->frame);
    remove_pending(p);
    // Another answer may have dropped the link while this one was waiting.
    if (!c->dropping) {
        deliver(c, kind, frame);
    }
}

std::string build_frame(const std::string &id, const sim::Answer &a) {
    Q_buf_t *b = Q_buf_create(256);
    bool ok;
    // A table travels as raw bytes with their length, while pairs go through a dictionary. In both
    // cases the request's id is repeated, so the client can match the answer to its request.
    if (a.kind == sim::Answer::TABLE) {
        ok = LQ_frame_add_raw(b, id.data(), id.size(), a.table.data(), a.table.size());
    } else {
        Q_hash_dict_t *d = Q_hash_dict_create(0, 0, 0);
        for (auto &kv : a.pairs) {
            Q_hash_dict_insert(d, kv.first.c_str(), kv.second.c_str());
        }
        ok = LQ_frame_add_pairs(b, id.data(), id.size(), d);
        Q_hash_dict_destroy(d);
    }
    if (!ok) {
        // The rules produced something the frame cannot carry: say so.
        Q_buf_clear(b);
        Q_hash_dict_t *d = Q_hash_dict_create(0, 0, 0);
        Q_hash_dict_insert(d, "code", "FAIL");
        Q_hash_dict_insert(d, "verbiage", "Simulator: the answer cannot be framed");
        LQ_frame_add_pairs(b, id.data(), id.size(), d);
        Q_hash_dict_destroy(d);
    }
    std::string out(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    Q_buf_destroy(b);
    return out;
}

void handle_frame(Conn *c, const LQ_frame_t &f) {
    std::string id(f.id, f.id_len);
    char err[128] = "";
    Q_hash_dict_t *d = LQ_frame_parse_pairs(f.body, f.body_len, 0, err, sizeof err);
    // Without readable pairs the rules have nothing to go on, so the request is only logged and
    // gets no answer.
    if (d == nullptr) {
        c->srv->log.event(c->n, c->peer, "bad_request", err);
        return;
    }
    sim::Pairs req;
    for (size_t i = 0; i < Q_hash_dict_count(d); ++i) {
        req.emplace_back(Q_hash_dict_key_at(d, i), Q_hash_dict_value_at(d, i));
    }
    Q_hash_dict_destroy(d);
    sim::Answer a = c->srv->rules.answer(req);
    c->srv->log.request(c->n, c->peer, id, req, a, c->subject);
    // NO_ANSWER and DROP send no bytes, so no frame is built for them.
    std::string frame =
        a.kind == sim::Answer::PAIRS || a.kind == sim::Answer::TABLE || a.kind == sim::Answer::ANSWER_DROP
            ? build_frame(id, a)
            : "";
    // Delayed answers do not hold up later ones: if the first request has a delay of 500 ms and
    // the second has none, the second is answered first.
    if (a.delay_ms == 0) {
        deliver(c, a.kind, frame);
        return;
    }
    auto *p = new Pending;
    p->conn = c;
    p->kind = a.kind;
    p->frame = std::move(frame);
    p->timer = Q_event_timer_add(c->srv->el, pending_cb, p);
    // One firing only, since pending_cb deletes the object the timer points to.
    Q_event_timer_set_firecount(p->timer, 1);
    // Registered before the timer starts, so close_conn can find and stop it.
    c->pending.insert(p);
    Q_event_timer_start(p->timer, a.delay_ms);
}

void conn_cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
    auto *c = static_cast<Conn *>(arg);
    switch (type) {
    case Q_EVENT_CONNECTED: {
        char subject[512] = "";
        // The subject is known only after the handshake. It stays empty when the client presented
        // no certificate.
        if (Q_io_tls_peer_subject(io, subject, sizeof subject)) {
            c->subject = subject;
        }
        c->srv->log.event(c->n, c->peer, "connected", "", c->subject);
        break;
    }
    case Q_EVENT_READ: {
        char buf[16384];
        size_t got = 0;
        // Reads until nothing is left, then looks for frames, so one pass can handle several
        // requests.
        while (Q_io_read(io, buf, sizeof buf, &got) == Q_IO_SUCCESS && got > 0) {
            if (!c->stalled) {
                c->rx.append(buf, got);
            }
        }
        size_t off = 0;
        // Takes whole frames one after another and moves off past each. A bad frame is logged and
        // skipped by its used length, so the frames behind it are still answered. The loop also
        // ends when an answer sets dropping.
        while (!c->dropping) {
            size_t used = 0;
            LQ_frame_t f;
            int r = LQ_frame_find(c->rx.data() + off, c->rx.size() - off, &used, &f);
            if (r == LQ_FRAME_INCOMPLETE) {
                break;
            }
            if (r == LQ_FRAME_OK) {
                handle_frame(c, f);
            } else {
                c->srv->log.event(c->n, c->peer, "bad_frame", f.error);
            }
            off += used;
        }
        // The consumed bytes are removed once, after the loop, because the frames were found
        // inside rx and must stay in place while they are handled.
        c->rx.erase(0, off);
        if (c->rx.size() > LQ_MAX_FRAME) {
            // A frame that never ends: refuse it instead of buffering forever.
            c->srv->log.event(c->n, c->peer, "bad_frame", "frame too long");
            c->rx.clear();
            Q_io_disconnect(io);
        }
        break;
    }
    case Q_EVENT_WRITE:
        if (!c->tx.empty()) {
            send_bytes(c, "");
            if (c->tx.empty() && c->close_after_write) {
                Q_io_disconnect(io);
            }
        }
        break;
    case Q_EVENT_DISCONNECTED:
    case Q_EVENT_ERROR:
        c->srv->log.event(c->n, c->peer, type == Q_EVENT_ERROR ? "error" : "disconnected",
                          type == Q_EVENT_ERROR ? Q_io_error(io) : "");
        reap_later(c);
        break;
    default:
        break;
    }
}

void listen_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg) {
    auto *srv = static_cast<Server *>(arg);
    if (type != Q_EVENT_ACCEPT) {
        return;
    }
    Q_io_t *nc = nullptr;
    while (Q_io_accept(io, &nc) == Q_IO_SUCCESS) {
        // Counted before the rules are asked, so a scenario can refuse or stall the connection
        // with a given number.
        uint64_t n = ++srv->accepted;
        std::string peer = std::string(Q_io_peer_addr(nc)) + ":" + std::to_string(Q_io_peer_port(nc));
        if (srv->rules.refuse(n)) {
            srv->log.event(n, peer, "refused", "");
            Q_io_destroy(nc);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->srv = srv;
        c->n = n;
        c->io = nc;
        c->peer = peer;
        c->stalled = srv->rules.stall(n);
        if (c->stalled) {
            srv->log.event(n, peer, "stalled", "");
        } else {
            // TLS is added before the connection joins the event loop, so its first bytes are
            // already treated as a handshake.
            Q_io_add_tls_server(nc, srv->tls);
        }
        Conn *raw = c.get();
        // The map takes ownership before events can arrive. The raw pointer stays valid because
        // moving the unique_ptr does not move the Conn.
        srv->conns[n] = std::move(c);
        Q_io_event_add(el, nc, conn_cb, raw);
    }
}

bool make_certificate(const Options &o, Q_tls_serverctx_t **ctx, std::string *error) {
    char err[256] = "";
    // Giving either option selects the files; a certificate is generated only when both are
    // absent.
    if (!o.cert.empty() || !o.key.empty()) {
        *ctx = Q_tls_serverctx_create(o.cert.c_str(), o.key.c_str(), err, sizeof err);
        if (*ctx == nullptr) {
            *error = err;
        }
        return *ctx != nullptr;
    }
    // The generated certificate covers only localhost and the two loopback addresses, so a client
    // that checks the name has to connect through one of them.
    const char *dns[] = {"localhost"};
    const char *ips[] = {"127.0.0.1", "::1"};
    char *cert = nullptr, *key = nullptr;
    if (!Q_tls_gen_selfsigned("localhost", "Ordanel payment server simulator", dns, 1, ips, 2, 315360000L,
                              2048, &cert, &key, err, sizeof err)) {
        *error = err;
        return false;
    }
    // The context is loaded from files, so the generated PEM texts pass through a temporary
    // folder. mkdtemp rewrites this array in place, which is why the paths are put together only
    // after the call.
    char dir[] = "/tmp/payment_server_XXXXXX";
    bool ok = mkdtemp(dir) != nullptr;
    std::string cp = std::string(dir) + "/cert.pem", kp = std::string(dir) + "/key.pem";
    if (ok) {
        std::ofstream(cp) << cert;
        std::ofstream(kp) << key;
        *ctx = Q_tls_serverctx_create(cp.c_str(), kp.c_str(), err, sizeof err);
        ok = *ctx != nullptr;
        if (!ok) {
            *error = err;
        }
        // The files are removed whether or not the context could be made; it has read them by now.
        std::remove(cp.c_str());
        std::remove(kp.c_str());
        rmdir(dir);
    } else {
        *error = "cannot make a temporary folder for the certificate";
    }
    // Only the certificate is exported, which is what clients need to trust. The key is not
    // written out.
    if (ok && !o.cert_out.empty()) {
        std::ofstream out(o.cert_out);
        out << cert;
        ok = static_cast<bool>(out);
        if (!ok) {
            *error = "cannot write " + o.cert_out;
        }
    }
    Q_free(cert);
    Q_free_secret(key, static_cast<size_t>(-1));
    return ok;
}

// One callback serves all text options and tells them apart by their long name. Returning false
// makes the parse fail.
bool str_opt(char, const char *name, const char *value, void *arg) {
    auto *o = static_cast<Options *>(arg);
    std::string n = name;
    if (n == "port") {
        char *end = nullptr;
        unsigned long p = std::strtoul(value, &end, 10);
        // The whole text must be a number: "80x" is refused because end stops at the "x", and
        // 70000 because it does not fit in 16 bits.
        if (*value == '\0' || *end != '\0' || p > 65535) {
            return false;
        }
        o->port = static_cast<uint16_t>(p);
    } else if (n == "bind") {
        o->bind = value;
    } else if (n == "cert") {
        o->cert = value;
    } else if (n == "key") {
        o->key = value;
    } else if (n == "cert-out") {
        o->cert_out = value;
    } else if (n == "scenario") {
        o->scenario = value;
    } else if (n == "log") {
        o->log = value;
    } else if (n == "client-ca") {
        o->client_ca = value;
    } else if (n == "key-pool") {
        o->key_pool = value;
    } else if (n == "state") {
        o->state = value;
    } else if (n == "counters") {
        o->counters = value;
    }
    return true;
}

int fail(const std::string &msg) {
    std::fprintf(stderr, "payment_server: %s\n", msg.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // Signals are taken by one thread with sigwait, so block them everywhere
    // before any thread starts.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    Options o;
    bool help = false;
    Q_opt_t *opt = Q_opt_create(nullptr, nullptr);
    Q_opt_add_str(opt, 'p', "port", "Port to listen on (0: any free port, printed on standard output)",
                  str_opt, &o);
    Q_opt_add_str(opt, 'b', "bind", "Address to listen on (default 127.0.0.1)", str_opt, &o);
    Q_opt_add_str(opt, 0, "cert", "Certificate file (PEM); without it one is generated", str_opt, &o);
    Q_opt_add_str(opt, 0, "key", "Key file of the certificate (PEM)", str_opt, &o);
    Q_opt_add_str(opt, 0, "cert-out", "Where to write the generated certificate for clients to trust",
                  str_opt, &o);
    Q_opt_add_str(
        opt, 0, "client-ca",
        "CA certificates (PEM) a client certificate must chain to; with it every client must present one",
        str_opt, &o);
    Q_opt_add_str(opt, 's', "scenario", "Scenario file (JSON)", str_opt, &o);
    Q_opt_add_str(opt, 0, "state", "State file (JSON) keeping the standin keys and accepted uploads", str_opt,
                  &o);
    Q_opt_add_str(opt, 0, "key-pool",
                  "RSA private keys (PEM, one after another) the standin keys are taken from, in order, "
                  "before any is made",
                  str_opt, &o);
    Q_opt_add_str(opt, 0, "counters", "Counters file (JSON), rewritten after each request", str_opt, &o);
    Q_opt_add_str(opt, 'l', "log", "Request log (JSON lines, appended)", str_opt, &o);
    Q_opt_add_bool(
        opt, 'h', "help", "This help",
        [](char, const char *, bool v, void *arg) {
            *static_cast<bool *>(arg) = v;
            return true;
        },
        &help);
    if (!Q_opt_parse(opt, argc, argv, nullptr, 0)) {
        // Copied because the parser that owns the text is destroyed before the message is printed.
        std::string e = Q_opt_error(opt);
        Q_opt_destroy(opt);
        return fail(e);
    }
    if (help) {
        std::printf("usage: payment_server [options]\n%s", Q_opt_help(opt));
        Q_opt_destroy(opt);
        return 0;
    }
    Q_opt_destroy(opt);

    Server srv;
    std::string error;
    if (!o.scenario.empty() && !srv.rules.load(o.scenario, &error)) {
        return fail(error);
    }
    if (!o.state.empty() && !srv.rules.open_state(o.state, &error)) {
        return fail(error);
    }
    if (!o.key_pool.empty() && !srv.rules.add_key_pool(o.key_pool, &error)) {
        return fail(error);
    }
    // Comes after the state and the key pool are loaded, so that keys from those files are used
    // before new ones are made.
    srv.rules.prepare_keys();
    srv.rules.set_counters(o.counters);
    // The rules keep a pointer into the log. Both are members of srv, so they live equally long.
    srv.rules.set_log_buffers(&srv.log.buffers());
    if (!o.log.empty() && !srv.log.open(o.log, &error)) {
        return fail(error);
    }
    if (!make_certificate(o, &srv.tls, &error)) {
        return fail(error);
    }
    if (!o.client_ca.empty() && !Q_tls_serverctx_require_client_cert(srv.tls, o.client_ca.c_str())) {
        std::string e = "cannot use client CA file " + o.client_ca + ": " + Q_tls_serverctx_error(srv.tls);
        Q_tls_serverctx_destroy(srv.tls);
        return fail(e);
    }
    char err[256] = "";
    int family = o.bind.find(':') != std::string::npos ? 6 : 4;
    srv.listener = Q_io_listener_create(o.bind.c_str(), family, o.port, err, sizeof err);
    if (srv.listener == nullptr) {
        Q_tls_serverctx_destroy(srv.tls);
        return fail(err);
    }
    srv.el = Q_event_create(0);
    if (srv.el == nullptr || !Q_io_event_add(srv.el, srv.listener, listen_cb, &srv)) {
        return fail("cannot start the event loop");
    }
    // Prints the port actually bound, which a caller that asked for port 0 has to read. The flush
    // matters because output to a pipe is buffered and would not appear while the loop runs.
    std::printf("%u\n", static_cast<unsigned>(Q_io_local_port(srv.listener)));
    std::fflush(stdout);

    // Waits for SIGTERM or SIGINT and then ends the loop from this thread. No signal handler runs,
    // so ordinary calls are allowed here.
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&sigs, &sig);
        Q_event_done(srv.el);
    });
    Q_event_loop(srv.el, Q_EVENT_NO_LIMIT);
    waiter.join();

    // Connections go before the listener, the loop and the TLS context, since their timers and
    // links still use them. close_conn erases the entry, so the loop takes the first one each
    // time.
    while (!srv.conns.empty()) {
        close_conn(srv.conns.begin()->second.get());
    }
    Q_io_destroy(srv.listener);
    Q_event_destroy(srv.el);
    Q_tls_serverctx_destroy(srv.tls);
    return 0;
}
