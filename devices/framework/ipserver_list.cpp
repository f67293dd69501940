// The IP-client list: a snapshot of the parked terminals.
#include "ipserver_records.h"

// Copies what is known of each client listed by serial into a list the caller owns, so it can be
// read at leisure while terminals come and go. Creation does all the work under ipservers_mutex;
// the accessors take no lock and go through one bounds-checked lookup, giving a neutral value for
// a null list or an index past the end. Returned strings point into the list and last until it is
// destroyed.
struct QD_enumerate_ipclient {
    struct Entry {
        QD_dev_type_t type;
        std::string serial, ip, info;
        uint16_t port;
        bool tls, idle;
        int64_t connected_ts, last_used_ts;
    };
    std::vector<Entry> entries;
};

using namespace qd::ipsrv;

extern "C" {

QD_enumerate_ipclient_t *QD_enumerate_ipclient_create(void) {
    auto *l = new QD_enumerate_ipclient;
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    for (auto &[type, s] : ipservers) {
        for (auto &[serial, c] : s->by_serial) {
            // A lent connection is not looked at (its borrower's thread owns
            // it): its record says whether it came in over TLS.
            QD_enumerate_ipclient::Entry e{c->type, c->serial,        c->ip,           "",          c->port,
                                           c->tls,  c->io != nullptr, c->connected_ts, c->last_used};
            // Lending a connection clears io, so a non-null one is still parked here and may be
            // queried under the lock.
            if (c->io != nullptr) {
                const char *ip = Q_io_peer_addr(c->io);
                // For a relayed client the socket's peer is the relay, so the recorded address and
                // port of the terminal behind it are kept.
                if (ip != nullptr && c->relay_ip.empty()) {
                    e.ip = ip;
                    e.port = Q_io_peer_port(c->io);
                }
                e.tls = has_tls(c->io);
            }
            if (c->h != nullptr && c->h->info != nullptr) {
                // The serialized text is a separate buffer: it is copied into the entry first,
                // then released.
                char *text = Q_hash_dict_serialize(c->h->info, ';', '=', '"', '\\');
                e.info = text != nullptr ? text : "";
                Q_free(text);
            }
            l->entries.push_back(std::move(e));
        }
    }
    return l;
}

void QD_enumerate_ipclient_destroy(QD_enumerate_ipclient_t *l) {
    delete l;
}

size_t QD_enumerate_ipclient_len(const QD_enumerate_ipclient_t *l) {
    return l != nullptr ? l->entries.size() : 0;
}

// With three entries, indexes 0 to 2 give an entry and 3 gives nullptr, which each accessor turns
// into its own default.
static const QD_enumerate_ipclient::Entry *entry(const QD_enumerate_ipclient_t *l, size_t i) {
    return l != nullptr && i < l->entries.size() ? &l->entries[i] : nullptr;
}

QD_dev_type_t QD_enumerate_ipclient_type(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->type : QD_DEV_TYPE_UNKNOWN;
}

const char *QD_enumerate_ipclient_serialnum(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->serial.c_str() : nullptr;
}

const char *QD_enumerate_ipclient_ipaddr(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->ip.c_str() : nullptr;
}

uint16_t QD_enumerate_ipclient_port(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->port : 0;
}

bool QD_enumerate_ipclient_tls(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr && e->tls;
}

bool QD_enumerate_ipclient_idle(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    // Idle means the connection was not lent out when the list was made. A client in the middle of
    // a heartbeat still counts as idle, since a probe leaves io in place. A missing entry reads as
    // true here, whereas the TLS accessor answers false.
    return e == nullptr || e->idle;
}

int64_t QD_enumerate_ipclient_connected_ts(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->connected_ts : 0;
}

int64_t QD_enumerate_ipclient_last_used_ts(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->last_used_ts : 0;
}

const char *QD_enumerate_ipclient_dev_info(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->info.c_str() : nullptr;
}

} // extern "C"
