// Device server listeners and accepting: a place for each new connection
// (or making way for it), and the listeners' start.
#include "ipserver_records.h"
#include "qd_format.h"

namespace qd::ipsrv {

// A connection not identified by then may be closed to make way when every
// place is taken (its identification should long be over).
constexpr int64_t kPendingMakeWayS = 10;
// Connections taken from a listener in one go; the rest are taken by a task
// queued behind their work.
constexpr size_t kAcceptBatch = 32;

// What the host said of a new connection's peer, asked before the lock:
// the host's callbacks take locks of their own and may read the kernel's
// socket table.
struct Admission {
    std::string peer_key; // "" when the peer is held to the limit in all only
    uint64_t share = 0;   // the places that peer may hold
};

// Tells the client named by the admission unit to close: it makes way for a
// new connection.  Under ipservers_mutex.
void make_way(uint64_t cid) {
    QD_ipclient_t *way = live_client(cid);
    if (way == nullptr) {
        return;
    }
    way->aborted = true;
    way->failure =
        way->serial.empty()
            ? qd::format(
                  "Closed to make way for a new connection: every place is taken, its peer holds most and "
                  "it was not identified within %llds",
                  static_cast<long long>(kPendingMakeWayS))
        : is_served(way->type, way->serial)
            ? "Closed to make way for a new connection: every place is taken, its peer holds most and serial "
              "number '" +
                  way->serial + "' completed a sale here past the places such terminals of its peer may keep"
            : "Closed to make way for a new connection: every place is taken, its peer holds most and serial "
              "number '" +
                  way->serial + "' is neither named in the settings nor completed a sale here";
    close_later(way);
}

// One accepted connection.  Under ipservers_mutex.
void accept_one(Listener *l, Q_io_t *conn, const Admission &a) {
    if (l->closed) {
        Q_io_destroy(conn);
        return;
    }
    QD_ipserver_t *s = server_for(l->type);
    QD_admission_set_limits(s->admission, MAX_CONNS, 0, 0);
    // A peer other than the machine's operator holds no more places than a
    // terminal needs, and when every place is taken the peer holding most
    // makes way (its terminal idle the longest that nobody named and that
    // never completed a sale here, or one whose identification is overdue).
    const QD_admission_peer_t who{a.peer_key.c_str(), nullptr, a.share, false};
    const uint64_t cid = next_cid++;
    const int64_t now = Q_time();
    QD_place_t *place = nullptr;
    uint64_t way = 0;
    const QD_admit_t r =
        QD_admission_enter(s->admission, cid, &who, now, now + kPendingMakeWayS, &place, &way);
    if (r != QD_ADMIT_PLACED && r != QD_ADMIT_MAKE_WAY) {
        QD_ipclient_t tmp;
        read_peer(&tmp, conn);
        if (r == QD_ADMIT_PEER_SHARE) {
            refusal(cbs, id_of(conn), tmp.ip, "peer share",
                    qd::format("(ABORT) %s Exceeds the connections one peer may hold (%s: %llu of %llu)",
                               addr_text(&tmp).c_str(), a.peer_key.c_str(),
                               static_cast<unsigned long long>(a.share),
                               static_cast<unsigned long long>(MAX_CONNS)));
        } else {
            refusal(cbs, id_of(conn), tmp.ip, "connection limit",
                    "(ABORT) " + addr_text(&tmp) + " Exceeds maximum allowed connections");
        }
        Q_io_destroy(conn);
        return;
    }
    if (way != 0) {
        make_way(way);
    }
    QD_t *h = QD_create(QD_CONN_IPCLIENT, l->type, "", nullptr, 0);
    if (h == nullptr) {
        logf(cbs.ipserver_log_error_cb, id_of(conn), "(ABORT) Could not create a device handle for %s",
             QD_dev_type_to_str(l->type));
        QD_admission_leave(s->admission, place);
        Q_io_destroy(conn);
        return;
    }
    auto owned = std::make_unique<QD_ipclient_t>();
    QD_ipclient_t *c = owned.get();
    c->cid = cid;
    c->place = place;
    c->peer_key = a.peer_key;
    c->io = conn;
    c->accepted_io = conn;
    c->h = h;
    c->loop = h->loop;
    c->type = l->type;
    c->tls = l->tls;
    c->in_use = true;
    c->connected_ts = c->last_activity = Q_time();
    read_peer(c, conn);
    c->timer = Q_event_timer_add(h->loop, client_timer, c);
    Q_event_timer_set_firecount(c->timer, 1);
    Q_event_timer_start(c->timer, kConnectDeadlineMs);
    QD_attach_server_io(h, conn, own_giveback, nullptr);
    s->by_conn[conn] = std::move(owned);
    live[c->cid] = c;
    if (h->slots.setup_io_ipclient != nullptr) {
        h->slots.setup_io_ipclient(h, conn);
    }
    if (!Q_io_event_add(h->loop, conn, QD_ipserver_connection_callback, c)) {
        logf(cbs.ipserver_log_error_cb, id_of(c), "(ABORT) %s Failed to add connection to event loop",
             addr_text(c).c_str());
        QD_ipserver_remove_client(s, c);
    }
}

void more_waiting_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg);

void QD_ipserver_listen_callback(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    auto *l = static_cast<Listener *>(arg);
    std::vector<Q_io_t *> taken;
    Callbacks cb;
    uint64_t limit = 0;
    bool more = false;
    Q_event_t *loop = nullptr;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        more = take_waiting(l, type, &taken);
        cb = cbs;
        limit = MAX_CONNS;
        loop = more && l->io != nullptr ? Q_io_get_loop(l->io) : nullptr;
    }
    // A batch taken, more may wait: they are taken by a task queued behind
    // this batch's work (no new accept event comes for them).
    if (loop != nullptr && !Q_event_queue_task(loop, more_waiting_task, l)) {
        more = false;
    }
    // The deny list and the peer's share are the host's to judge, away
    // from the lock: the look-up of a local peer's account reads the
    // kernel's socket table (once per network device at worst).
    for (Q_io_t *conn : taken) {
        if ((cb.ipserver_is_blacklisted_cb != nullptr && cb.ipserver_is_blacklisted_cb(conn)) ||
            (cb.ipserver_blacklist_event_cb != nullptr && cb.ipserver_blacklist_event_cb(conn, 1))) {
            Q_io_destroy(conn);
            continue;
        }
        Admission a;
        if (cb.peer_share != nullptr) {
            char key[256] = "";
            a.share = cb.peer_share(conn, limit, key, sizeof key);
            a.peer_key = a.share != 0 ? key : "";
        }
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        accept_one(l, conn, a);
    }
}

// Takes the next batch of connections waiting on a listener, if it is still
// one of the records (not freed by a deinit meanwhile).
void more_waiting_task(Q_event_t *el, Q_event_type_t, Q_io_t *, void *arg) {
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        const bool known = std::any_of(listener_records.begin(), listener_records.end(),
                                       [arg](const std::unique_ptr<Listener> &r) { return r.get() == arg; });
        if (!known || static_cast<Listener *>(arg)->closed) {
            return;
        }
    }
    QD_ipserver_listen_callback(el, Q_EVENT_ACCEPT, nullptr, arg);
}

// Takes the connections waiting on the listener into taken, at most a batch
// (or handles the listener's failure or end): true when the batch is full
// and more may wait.  Terminals refused a place that dial again at once
// would otherwise keep this loop taking for ever, and the connections it took
// (the merchant's terminal among them) would never be served.  Under
// ipservers_mutex.
bool take_waiting(Listener *l, Q_event_type_t type, std::vector<Q_io_t *> *taken) {
    if (l->closed) {
        return false;
    }
    if (type == Q_EVENT_ERROR && l->io != nullptr && Q_io_transport_open(l->io)) {
        // One accept failed (out of descriptors, a peer gone before it was
        // taken): the listener goes on, and rests a moment when out of
        // descriptors.  Said once until accepting works again.
        if (!l->failing) {
            l->failing = true;
            logf(cbs.ipserver_log_error_cb, id_of(l->io),
                 "%s device server on port %d cannot accept connections now: %s (it goes on listening)",
                 l->tls ? "TLS" : "IP", l->port, Q_io_error(l->io));
        }
        return false;
    }
    if (type != Q_EVENT_ACCEPT) {
        QD_ipserver_t *s = find_server(l->type);
        if (s != nullptr) {
            s->listeners.erase(std::remove(s->listeners.begin(), s->listeners.end(), l), s->listeners.end());
        }
        close_listener(l, cbs);
        return false;
    }
    // Every connection waiting is taken, a batch at a time: one that cannot
    // be set up (out of descriptors, say) is reported and the next one
    // taken, so none is left waiting with no event to come for it.  Bounded:
    // a listener that fails every take (closed under it) ends the round.
    for (int failed = 0;;) {
        if (taken->size() >= kAcceptBatch) {
            return true;
        }
        Q_io_t *conn = nullptr;
        int r = Q_io_accept(l->io, &conn);
        if (r == Q_IO_WOULDBLOCK) {
            return false;
        }
        if (r != Q_IO_SUCCESS || conn == nullptr) {
            std::string e = Q_io_error(l->io);
            std::string t = "(ABORT) Client device connection FAILURE: " + e;
            if (cbs.ipserver_log_conn_failure_cb != nullptr) {
                cbs.ipserver_log_conn_failure_cb(id_of(l->io), "", 0, e.c_str(), t.c_str());
            }
            if (conn != nullptr) {
                if (cbs.ipserver_blacklist_event_cb != nullptr) {
                    cbs.ipserver_blacklist_event_cb(conn, 2);
                }
                Q_io_destroy(conn);
            }
            if (++failed > 256 || !Q_io_transport_open(l->io)) {
                return false;
            }
            continue;
        }
        if (l->failing) {
            l->failing = false;
            logf(cbs.ipserver_log_info_cb, id_of(l->io),
                 "%s device server on port %d accepts connections again", l->tls ? "TLS" : "IP", l->port);
        }
        taken->push_back(conn);
    }
}

bool start_listener(QD_dev_type_t type, uint16_t port, int family, const char *key_file,
                    const char *cert_file, const char *ca_dir, unsigned protocols, const char *ciphers,
                    char *err, size_t errlen) {
    if ((QD_supported_conns(type) & QD_CONN_IPCLIENT) == 0) {
        put_err(err, errlen,
                qd::format("%s does not support IP Client connections", QD_dev_type_to_str(type)));
        return false;
    }
    Q_event_t *loop = qd::lib_loop();
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        server_for(type);
    }
    char berr[256] = "";
    Q_io_t *io = Q_io_listener_create(nullptr, family == 6 ? 6 : 4, port, berr, sizeof berr);
    if (io == nullptr) {
        put_err(err, errlen, "Failed to bind to network");
        return false;
    }
    auto fail = [&](const std::string &text) {
        Q_io_destroy(io);
        put_err(err, errlen, text);
        return false;
    };
    const bool tls =
        key_file != nullptr && key_file[0] != '\0' && cert_file != nullptr && cert_file[0] != '\0';
    if (tls) {
        char terr[256] = "";
        Q_tls_serverctx_t *ctx = Q_tls_serverctx_create(cert_file, key_file, terr, sizeof terr);
        if (ctx == nullptr) {
            return fail("Could not load cert and key files");
        }
        std::string why;
        if (ca_dir != nullptr && ca_dir[0] != '\0' && !Q_tls_serverctx_set_ca_dir(ctx, ca_dir)) {
            why = "Failed to set CA trust dir";
        } else if (protocols != 0 && protocols != 15 && protocols != ~0u &&
                   !Q_tls_serverctx_set_protocols(ctx, protocols)) {
            why = "Could not set configured TLS protocols";
        } else if (ciphers != nullptr && ciphers[0] != '\0' && !Q_tls_serverctx_set_ciphers(ctx, ciphers)) {
            why = "Could not set configured TLS ciphers";
        } else if (!Q_io_add_tls_server(io, ctx)) {
            const char *e = Q_tls_serverctx_error(ctx);
            why = std::string("Failed to initialize TLS: ") + (e != nullptr ? e : "");
        }
        // The layer holds its own reference.
        Q_tls_serverctx_destroy(ctx);
        if (!why.empty()) {
            return fail(why);
        }
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    auto rec = std::make_unique<Listener>();
    Listener *l = rec.get();
    l->type = type;
    l->io = io;
    l->port = Q_io_local_port(io);
    l->tls = tls;
    if (loop == nullptr || !Q_io_event_add(loop, io, QD_ipserver_listen_callback, l)) {
        return fail("Failed to add start listening on network");
    }
    listener_records.push_back(std::move(rec));
    server_for(type)->listeners.push_back(l);
    logf(cbs.ipserver_log_listen_cb, id_of(io), "Started %s device server on port %d", tls ? "TLS" : "IP",
         l->port);
    return true;
}

} // namespace qd::ipsrv
