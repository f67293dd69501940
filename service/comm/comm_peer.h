/* Who is at the other end of a request connection, as the connection
 * limit and the PROXY ports judge it: a program of this machine by the
 * account that owns its socket, a program of another machine by its
 * address.  The socket's own peer is judged, never the client a PROXY
 * header names. */
#ifndef ORDANEL_COMM_COMM_PEER_H
#define ORDANEL_COMM_COMM_PEER_H

#include <corlane/io.h>

#include <cstdint>
#include <string>

typedef struct comm_peer {
    /* "account <uid>" for a program of this machine whose socket's owner
     * is known, else "address <address>". */
    std::string key;
    /* The account owning the peer's socket on this machine, when known. */
    bool uid_known = false;
    uint32_t uid = 0;
} comm_peer_t;

/* The peer of an accepted connection (any thread). */
comm_peer_t comm_peer_of(Q_io_t *io);

/* Root or the account the service runs as: the operator of this machine,
 * whose programs (the merchant's own point of sale among them) may speak
 * for others. */
bool comm_peer_is_operator(const comm_peer_t &peer);

/* The connections one peer other than the operator may hold at once under
 * a limit of limit in all (0: no limit, and no share either): a quarter of
 * it, at least one. */
uint64_t comm_peer_share(uint64_t limit);
/* The share of peer: an account of this machine holds comm_peer_share, an
 * address (a machine on the network, which anyone on it may pose as) a
 * tenth of the limit, at least one. */
uint64_t comm_peer_share_of(const comm_peer_t &peer, uint64_t limit);
/* The connections kept for lanes that have authenticated here, beyond
 * what peers that have not may hold together: a tenth of the limit, none
 * under a limit of 2 or less. */
uint64_t comm_peer_lane_reserve(uint64_t limit);

/* A peer (its key) whose credentials passed a password check here: a lane
 * of the shop, kept a place on the port from then on.  The most recent
 * 4096 such peers are remembered until the service stops. */
void comm_peer_note_authenticated(const std::string &key);
bool comm_peer_is_authenticated(const std::string &key);
/* The admission unit's hook (QD_admission_known_cb): whether the source (a
 * peer's key) is a known lane, one whose credentials passed here. */
bool comm_peer_is_known_source(const char *source, void *arg);
/* The connections kept for the operator alone under a limit of limit in
 * all (0: no limit, no reserve): a tenth of it, at least one, none under a
 * limit of 1. */
uint64_t comm_peer_reserve(uint64_t limit);

/* Forgets the lanes that passed (the listeners' end). */
void comm_peers_forget(void);

/* Whether the PROXY header on conn may be believed: from a program of this
 * machine only when the operator runs it; from another machine only when
 * ordanel/proxy_relays lists its address.  A header that is not believed is
 * logged and the connection refused (closed before anything is read). */
bool comm_peer_trust_proxy(Q_io_t *conn, const Q_proxy_info_t *info, void *arg);
/* Loads ordanel/proxy_relays (allow-list text: addresses and ranges of the
 * machines that may relay clients; empty: none). */
void comm_peer_load_relays(const std::string &value);

#endif
