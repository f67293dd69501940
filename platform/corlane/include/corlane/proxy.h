/* PROXY protocol headers (versions 1 and 2), as sent by a load balancer in
 * front of a listener to pass on the real client's address.
 */
#ifndef CORLANE_PROXY_H
#define CORLANE_PROXY_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_proxy_info {
    int version;       /* 1 or 2 */
    bool relayed;      /* false for v1 "UNKNOWN" and v2 LOCAL: use the peer's own address */
    int family;        /* 4 or 6 when relayed */
    char src_addr[46]; /* the client's address as text */
    uint16_t src_port;
    char dst_addr[46];
    uint16_t dst_port;
} Q_proxy_info_t;

#define Q_PROXY_V1_MAX 107

/* Parses a header at the start of data.  Returns the header's length in
 * bytes (> 0) when a whole valid header is there, 0 when more bytes are
 * needed, and -1 with a message in err when the bytes are not a valid header
 * (no signature, bad syntax, bad address, oversized). */
Q_API long Q_proxy_parse(const uint8_t *data, size_t len, Q_proxy_info_t *info, char *err, size_t errlen);

Q_END_DECLS

#endif
