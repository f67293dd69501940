/* I/O objects: connections, listeners, serial ports, HID devices and the
 * wireless stand-ins, with stackable layers (TLS, PROXY, trace, and the
 * drivers' own framing).
 *
 * An I/O object is created stopped, configured (layers, options), and put on
 * a loop with Q_io_event_add, which pins it to one event thread: every event
 * of the object is delivered there as cb(loop, type, io, arg), so one
 * object's callbacks never overlap.
 *
 * Events (Q_event_type_t of corlane/event.h): CONNECTED (after any TLS
 * handshake and PROXY header), ACCEPT (a listener has connections waiting),
 * READ (bytes may be read: read until the result is not Q_IO_SUCCESS),
 * DISCONNECTED, ERROR (Q_io_error tells why), WRITE (the object is writable
 * again after a write answered Q_IO_WOULDBLOCK) and Q_EVENT_OTHER.
 *
 * Readiness: a READ event is raised when new bytes arrive; bytes not read
 * stay buffered, but no further READ comes for them until more bytes arrive.
 *
 * Threads: Q_io_write may be called from any thread (from a thread other
 * than the object's it is queued to the object's thread and answers
 * Q_IO_SUCCESS).  Every other call belongs on the object's thread, or before
 * Q_io_event_add, or after the loop stopped.  TCP connections read through
 * one buffer per event thread (an idle connection holds none of its own)
 * and write on the object's thread straight to the socket when nothing is
 * queued; neither changes which thread events come from.
 */
#ifndef CORLANE_IO_H
#define CORLANE_IO_H

#include <corlane/event.h>
#include <corlane/proxy.h>
#include <corlane/tls.h>

Q_BEGIN_DECLS

/* Event raised for anything else a layer wants to tell the owner. */
#define Q_EVENT_OTHER ((Q_event_type_t)7)

/* Results of reads and writes. */
#define Q_IO_SUCCESS 0
#define Q_IO_WOULDBLOCK 1
#define Q_IO_DISCONNECT 2
#define Q_IO_ERROR 3
#define Q_IO_TIMEOUT 4
#define Q_IO_NOT_AVAILABLE 5
/* A layer could take nothing more for want of room (its queue is full). */
#define Q_IO_NORESOURCES 6
#define Q_IO_INVALID 14
Q_API const char *Q_io_result_to_str(int result);

/* Connection kinds. */
typedef enum {
    Q_IO_KIND_TCP = 0, /* location "host:port" or "[v6]:port" */
    Q_IO_KIND_LISTENER = 1,
    Q_IO_KIND_SERIAL = 2, /* location: device path */
    Q_IO_KIND_HID = 3,    /* location: "vid:pid[,pid...][/serial]" in hex */
    Q_IO_KIND_BT = 4,     /* Bluetooth classic: address */
    Q_IO_KIND_BLE = 5,    /* Bluetooth LE: address or name */
    Q_IO_KIND_IAP = 6,    /* iOS accessory: protocol name */
    Q_IO_KIND_PAIR = 7    /* in-memory test pair */
} Q_io_kind_t;

/* ---- creation --------------------------------------------------------- */

/* TCP client to host (name, IPv4 or IPv6 text) and port, resolved and
 * connected when put on a loop. */
Q_API Q_io_t *Q_io_tcp_create(const char *host, uint16_t port);

/* A TCP listener bound to bind_addr ("::1", "127.0.0.1", "::" or "0.0.0.0";
 * NULL or "" means every address of the family) and port (0 picks a free
 * port: see Q_io_local_port).  family 4 or 6; IPv6 listeners are IPv6 only,
 * so IPv4 peers arrive on the IPv4 listener and show as IPv4.  NULL with a
 * message on failure (address in use, no IPv6, ...). */
Q_API Q_io_t *Q_io_listener_create(const char *bind_addr, int family, uint16_t port, char *err,
                                   size_t errlen);
/* The same, telling on failure why in *result (may be NULL):
 * Q_IO_NOT_AVAILABLE when this machine has no such family or no such local
 * address (IPv6 switched off, no "::1"), Q_IO_INVALID for arguments that name
 * no address, and Q_IO_ERROR for the rest (address in use, no permission).
 * Q_IO_SUCCESS with a listener. */
Q_API Q_io_t *Q_io_listener_create_ex(const char *bind_addr, int family, uint16_t port, int *result,
                                      char *err, size_t errlen);

/* Takes one waiting connection of a listener: Q_IO_SUCCESS with *conn set
 * (not on a loop yet; it inherits the listener's TLS and PROXY settings),
 * Q_IO_WOULDBLOCK when none waits, Q_IO_ERROR (Q_io_error of the listener
 * tells why). */
Q_API int Q_io_accept(Q_io_t *listener, Q_io_t **conn);

/* Serial port.  mode: bits 0-3 parity (0 none, 1 even, 2 odd), bit 4 seven
 * data bits (else eight), bit 5 two stop bits; so 0 is 8N1 and 17 (0x11) is
 * 7E1.  flow: 0 none, 1 RTS/CTS, 2 XON/XOFF. */
Q_API Q_io_t *Q_io_serial_create(const char *path, uint32_t baud, int flow, uint32_t mode);
/* Serial device paths found on this machine (/dev/ttyS*, ttyUSB*, ttyACM*
 * that can be opened), newline-separated in a new string (Q_free). */
Q_API char *Q_io_serial_enumerate(void);

/* USB HID device by vendor id and a list of product ids, optionally a serial
 * number, with the report sizes of its input and output reports (bytes,
 * including the report number byte).  A size of 0 takes what the device's
 * report descriptor declares once it is open; when that is unknown too,
 * reads hand over each input report as it came and writes go out as one
 * report each, as long as the caller made them. */
Q_API Q_io_t *Q_io_hid_create(uint16_t vid, const uint16_t *pids, size_t npids, const char *serial,
                              size_t in_report_size, size_t out_report_size);
/* The largest input and output report sizes of a HID link, in bytes with
 * the report number byte, so each driver can frame its reports: sizes set
 * with Q_io_hid_set_report_sizes come first; then the sizes a HID device
 * was created with, else those its report descriptor declares (known once
 * CONNECTED); a test pair answers Q_io_pair_set_report_sizes.  0 for a size
 * the link does not know (the driver applies its own default).  False, with
 * both 0, for NULL and for an object that is no HID link and was given no
 * sizes.  in or out may be NULL.  From the object's thread. */
Q_API bool Q_io_hid_report_sizes(Q_io_t *io, size_t *in, size_t *out);
/* Makes any I/O object answer the report-size query with these sizes, so a
 * HID link carried over another transport (a stream or pseudo-terminal
 * standing in for a device) answers as the device would.  Before
 * Q_io_event_add or on the object's thread.  False for NULL. */
Q_API bool Q_io_hid_set_report_sizes(Q_io_t *io, size_t in, size_t out);
/* HID devices present as "vid:pid:serial:product" lines (hex ids), new
 * string (Q_free); only those of vid when vid is not 0. */
Q_API char *Q_io_hid_enumerate(uint16_t vid);

/* Wireless connections, unless a test backend was registered for the kind
 * and location (then a test pair).  Bluetooth classic and BLE go through
 * BlueZ on the system bus (ORDANEL_BLUEZ_BUS names another bus,
 * ORDANEL_BLUEZ_TIMEOUT_MS the time-out of each call, 10 s).  A classic
 * link connects a paired device by "address", or "address,service UUID"
 * for another RFCOMM service than the Serial Port (16-, 32- or 128-bit
 * form); its open asks again while BlueZ answers that the device is busy,
 * for at most open_timeout_ms in all (0, and Q_io_bt_create: 20 s).  A BLE
 * link finds its device by address, name or an offered
 * service UUID (by name or service, one connected or heard now),
 * discovering it (LE only, filtered to the UUID a location names) when
 * BlueZ does not know it or has not heard it lately (a filter by UUID
 * hears only devices that advertise it); its whole open takes at most
 * open_timeout_ms (0, and Q_io_ble_create: 20 s), each call of it what is
 * left of that time.  An open whose services BlueZ resolved without a
 * characteristic (a failed GATT discovery) connects once more, then fails.  It writes and subscribes by the
 * metadata of each write (chunked to the characteristic's MTU) and reads notifications with their route.  A
 * link that cannot be made raises ERROR with what is missing in Q_io_error ("no adapter (org.bluez has no
 * Adapter1)", "... is not paired", ...); one that drops raises DISCONNECTED, as does a BLE link's
 * Q_io_disconnect once BlueZ has ended the link (about 2 s).  The iOS accessory link has no backend here: it
 * fails with "not available on this platform" when put on a loop. */
Q_API Q_io_t *Q_io_bt_create(const char *address);
Q_API Q_io_t *Q_io_bt_create_timed(const char *address, uint64_t open_timeout_ms);
Q_API Q_io_t *Q_io_ble_create(const char *address);
Q_API Q_io_t *Q_io_ble_create_timed(const char *address, uint64_t open_timeout_ms);
Q_API Q_io_t *Q_io_iap_create(const char *protocol);
/* Paired Bluetooth devices, "name\taddress\tservice name\tservice UUID"
 * lines (the Serial Port's for a device offering it); accessories (empty
 * here).  New strings (Q_free), empty when nothing can be asked. */
Q_API char *Q_io_bt_enumerate(void);
/* The same list in *found (Q_free; found may be NULL to only ask); false
 * with why in err when BlueZ cannot be asked (no bus, no org.bluez, no
 * adapter). */
Q_API bool Q_io_bt_paired(char **found, char *err, size_t errlen);
Q_API char *Q_io_iap_enumerate(void);
/* BLE discovery for timeout_ms (0: none, only what the adapter saw
 * lately), then "address\tname\tUUID,...\tRSSI" lines in *found (Q_free).
 * False with why in err when BlueZ cannot be asked. */
Q_API bool Q_io_ble_scan(uint64_t timeout_ms, char **found, char *err, size_t errlen);

/* ---- life on a loop ---------------------------------------------------- */

/* Puts the object on a loop with its event handler; a client connection
 * starts connecting, a serial or HID device opens, an accepted connection
 * starts its layers (PROXY header, TLS handshake).  False when the object is
 * already on a loop. */
Q_API bool Q_io_event_add(Q_event_t *el, Q_io_t *io, Q_event_cb cb, void *arg);
/* Replaces the handler (from the object's thread). */
Q_API void Q_io_set_handler(Q_io_t *io, Q_event_cb cb, void *arg);
/* The loop handed to the object's callbacks (NULL before Q_io_event_add). */
Q_API Q_event_t *Q_io_get_loop(Q_io_t *io);
Q_API Q_io_kind_t Q_io_get_kind(Q_io_t *io);

/* Reads up to len bytes through the layers into buf: Q_IO_SUCCESS with
 * *got > 0, Q_IO_WOULDBLOCK, Q_IO_DISCONNECT once the peer closed and every
 * byte was read, Q_IO_ERROR, Q_IO_INVALID for bad arguments. */
Q_API int Q_io_read(Q_io_t *io, void *buf, size_t len, size_t *got);
/* Writes len bytes through the layers.  Q_IO_SUCCESS when all were taken
 * (they are sent in order), Q_IO_WOULDBLOCK when nothing was taken because
 * too much is still unsent (a WRITE event follows), Q_IO_DISCONNECT,
 * Q_IO_ERROR, Q_IO_INVALID. */
Q_API int Q_io_write(Q_io_t *io, const void *data, size_t len);
/* Bytes taken but not yet handed to the system. */
Q_API size_t Q_io_pending_write(Q_io_t *io);
/* Asks for a WRITE event once every byte taken so far has been handed to
 * the system (nothing when none waits). */
Q_API void Q_io_notify_sent(Q_io_t *io);
/* Whether bytes have arrived that a read cannot hand over yet: part of a
 * TLS record, or bytes the layers have not read from the transport. */
Q_API bool Q_io_has_unread_input(Q_io_t *io);

/* Graceful close: sends what is queued (and a TLS close notify), then
 * closes; a DISCONNECTED event follows.  Marks the close as asked for by the
 * user. */
Q_API void Q_io_disconnect(Q_io_t *io);
/* Makes the next Q_io_disconnect of a TCP connection let the peer finish
 * sending: once what is queued went out, the sending side is shut, bytes
 * still arriving are read as usual, and the socket closes when the peer
 * closes its side or after ms.  A peer still sending when it is answered
 * and closed would otherwise meet a reset that can cost it the answer. */
Q_API void Q_io_set_linger(Q_io_t *io, uint64_t ms);
/* True when the last close was asked for with Q_io_disconnect. */
Q_API bool Q_io_user_disconnected(Q_io_t *io);
/* Connects the same connection again (client TCP, serial, HID, test
 * pairs); the layers are reset (Q_io_layer_cbs_t.reset) and a CONNECTED
 * event follows on success.  False when the kind cannot reconnect. */
Q_API bool Q_io_reconnect(Q_io_t *io);
/* Closes without an event and frees the object with its layers.  No
 * callback of the object starts after it returns. */
Q_API void Q_io_destroy(Q_io_t *io);

/* The last error's text ("" when none); valid until the next event. */
Q_API const char *Q_io_error(Q_io_t *io);

/* Peer of a connection: address text, port and 4 or 6 (0 when unknown). */
Q_API const char *Q_io_peer_addr(Q_io_t *io);
Q_API uint16_t Q_io_peer_port(Q_io_t *io);
Q_API int Q_io_peer_family(Q_io_t *io);
/* Local port of a listener or connection.  A listener's is recorded when it
 * is bound, so any thread may read it, even while its loop starts it. */
Q_API uint16_t Q_io_local_port(Q_io_t *io);
/* The account (uid) that owns the socket at the other end of an accepted
 * TCP connection whose peer is a program of this machine, from the kernel's
 * socket table: the socket whose own end is the peer's address and port and
 * whose other end is this connection's.  False for other kinds, for a peer
 * on another machine, and when no program holds that socket any more (it
 * was closed, and only the kernel finishes it): see Q_tcp_socket_uid.
 * A peer address that is not this machine's (loopback or one of its
 * devices' addresses) has no owner here, and is answered false without a
 * look-up.  Any thread; it may read the kernel's table once per network
 * device, so hold no lock others wait on (see Q_io_tcp_ends). */
Q_API bool Q_io_peer_uid(Q_io_t *io, uint32_t *uid);
/* The two ends of an accepted TCP connection, copied, so that the owner
 * look-up (Q_tcp_ends_peer_uid) can run after a lock that keeps the
 * connection alive was let go.  False for other kinds. */
typedef struct Q_tcp_ends {
    char addr[64];
    uint16_t port;
    char peer_addr[64];
    uint16_t peer_port;
} Q_tcp_ends_t;
Q_API bool Q_io_tcp_ends(Q_io_t *io, Q_tcp_ends_t *ends);
/* Q_io_peer_uid of copied ends. */
Q_API bool Q_tcp_ends_peer_uid(const Q_tcp_ends_t *ends, uint32_t *uid);
/* Whether addr (IPv4 or IPv6 text) is this machine's: loopback, or an
 * address of one of its network devices. */
Q_API bool Q_net_addr_is_own(const char *addr);
/* How Q_tcp_socket_uid reads the kernel's socket table: the socket
 * diagnostics netlink family (one exact look-up), the text tables
 * /proc/net/tcp and tcp6 (a scan), or the first and, when this kernel or
 * sandbox cannot answer through netlink, the second. */
typedef enum Q_sock_table {
    Q_SOCK_TABLE_ANY = 0,
    Q_SOCK_TABLE_DIAG = 1,
    Q_SOCK_TABLE_PROC = 2,
} Q_sock_table_t;
/* The owner of this machine's TCP socket whose own end is addr:port and
 * whose other end is peer_addr:peer_port (IPv4 or IPv6 texts; an IPv4 end
 * also finds a dual-stack socket that sees it as an IPv4-mapped address).
 * 1 with *uid set; 0 when no program holds such a socket: none has these
 * ends, or it was closed and only the kernel still finishes it (the table
 * names root as the owner of some of those, which must not count); -1 when
 * the table cannot be read that way. */
Q_API int Q_tcp_socket_uid(Q_sock_table_t table, const char *addr, uint16_t port, const char *peer_addr,
                           uint16_t peer_port, uint32_t *uid);
/* Opens the object's file (a serial port, a HID device node) for account
 * uid: once the path is open, and before anything is set or written, the
 * file must be one that account could read and write itself
 * (Q_fs_fd_account_can_access); otherwise the open fails with the error
 * "cannot open PATH: account UID may not read and write it" (UINT32_MAX
 * stands for an account that is not known: it may use what everyone may,
 * and the text says "an unknown account").  The file
 * opened is judged, not the path, so a link swapped in before the open
 * gains nothing.  Call it before the object joins a loop; it holds for its
 * reconnects.  Kinds that open no file ignore it. */
Q_API void Q_io_set_open_for(Q_io_t *io, uint32_t uid);
/* Whether account uid could read and write the file the object opened
 * last, by that file's owner, group and mode when it was opened: 1 yes,
 * 0 no (why, when given, names the file), -1 when the object has opened
 * no file.  Any thread. */
Q_API int Q_io_check_open_for(Q_io_t *io, uint32_t uid, char *why, size_t whylen);

/* The client address a PROXY header relayed; false when there was none. */
Q_API bool Q_io_proxy_info(Q_io_t *io, Q_proxy_info_t *info);

/* ---- TLS and PROXY ------------------------------------------------------ */

/* TLS client on top of the current layers; host names the server for SNI and
 * verification. */
Q_API bool Q_io_add_tls_client(Q_io_t *io, Q_tls_clientctx_t *ctx, const char *host);
/* TLS server; on a listener every accepted connection gets it. */
Q_API bool Q_io_add_tls_server(Q_io_t *io, Q_tls_serverctx_t *ctx);
/* PROXY header reader (v1 and v2); on a listener every accepted connection
 * gets it.  Add it before TLS: the header comes first on the wire. */
Q_API bool Q_io_add_proxy(Q_io_t *io);
/* Asked on the connection's thread, once, when a PROXY header relays a
 * client: true lets the connection take the client's address
 * (Q_io_proxy_info), false refuses the connection (the PROXY layer fails:
 * an ERROR event, as for a malformed header). */
typedef bool (*Q_proxy_trust_cb)(Q_io_t *conn, const Q_proxy_info_t *info, void *arg);
/* Q_io_add_proxy with the relay judged by trust (NULL: every relay is
 * believed, as Q_io_add_proxy does). */
Q_API bool Q_io_add_proxy_trusting(Q_io_t *io, Q_proxy_trust_cb trust, void *arg);
/* After CONNECTED: handshake time, protocol and cipher names, resumed
 * session.  False without TLS. */
Q_API bool Q_io_tls_info(Q_io_t *io, int64_t *negotiation_ms, char *protocol, size_t plen, char *cipher,
                         size_t clen, bool *reused);
/* After CONNECTED: the subject of the certificate the peer presented, one
 * line in RFC 2253 form.  False without TLS or without a peer certificate. */
Q_API bool Q_io_tls_peer_subject(Q_io_t *io, char *out, size_t outlen);
/* After a TLS client's ERROR: true, with the verifier's reason (such as
 * "self-signed certificate"; out may be NULL), when the handshake failed
 * because the server's certificate did not pass the context's verification
 * level.  False without a TLS client layer and for every other failure.
 * Q_io_error of the same error ends with " (certificate: <reason>)". */
Q_API bool Q_io_tls_verify_error(Q_io_t *io, char *out, size_t outlen);

/* ---- layers ------------------------------------------------------------ */

typedef struct Q_io_layer Q_io_layer_t;

/* BLE metadata that rides with reads and writes (Q_io_layer_read and
 * Q_io_layer_write): the route (service and characteristic), how a write is
 * made, and what a read is.  Zeroed, it is a plain data write or read.
 *
 * Subscribing to a characteristic is a meta-only write (no bytes) with
 * notify set, commonly of write type Q_IO_BLE_WRITE_SET_NOTIFY; the link
 * answers it with a meta-only read of read type Q_IO_BLE_READ_NOTIFY_STATE
 * before notifications arrive as data reads. */
typedef struct Q_io_meta {
    char service_uuid[40];
    char characteristic_uuid[40];
    int write_type; /* of a write: Q_IO_BLE_WRITE_*, or the number a device family gives it */
    bool meta_only; /* a write or read that carries only metadata, no bytes */
    bool notify;    /* of a meta-only write: notifications of the characteristic on (off when false) */
    int read_type;  /* of a read: Q_IO_BLE_READ_* */
} Q_io_meta_t;

/* Write types.  Numbers other than these pass through unchanged. */
#define Q_IO_BLE_WRITE_PLAIN 0         /* without response */
#define Q_IO_BLE_WRITE_WITH_RESPONSE 1 /* the data write of the readers' routes */
#define Q_IO_BLE_WRITE_SET_NOTIFY 4    /* sets the characteristic's notification state */
/* Read types. */
#define Q_IO_BLE_READ_DATA 0         /* bytes of a notification or a read */
#define Q_IO_BLE_READ_NOTIFY_STATE 2 /* answer to a set-notify write: the state changed */

/* Layer states for Q_io_layer_state: what a layer's state callback answers;
 * the built-in layers use these. */
#define Q_IO_LAYER_INIT 0
#define Q_IO_LAYER_NEGOTIATING 1
#define Q_IO_LAYER_OPEN 2
#define Q_IO_LAYER_ERROR 3
#define Q_IO_LAYER_CLOSED 4

/* What process_event answers. */
#define Q_IO_LAYER_PASS 0    /* hand the (possibly changed) event upward */
#define Q_IO_LAYER_CONSUME 1 /* swallow it */

typedef struct Q_io_layer_cbs {
    /* When the layer is added; false refuses the layer. */
    bool (*init)(Q_io_layer_t *layer);
    /* A read from above: fill buf (use Q_io_layer_read for the layer below).
     * NULL passes reads through. */
    int (*read)(Q_io_layer_t *layer, void *buf, size_t len, size_t *got, Q_io_meta_t *meta);
    /* A write from above (use Q_io_layer_write toward the layer below). NULL
     * passes writes through. */
    int (*write)(Q_io_layer_t *layer, const void *data, size_t len, const Q_io_meta_t *meta);
    /* An event coming up from below; may change *type.  NULL passes. */
    int (*process_event)(Q_io_layer_t *layer, Q_event_type_t *type);
    /* The object leaves its loop or is destroyed. */
    void (*unregister)(Q_io_layer_t *layer);
    /* The connection is made again (Q_io_reconnect): drop per-connection
     * state. */
    void (*reset)(Q_io_layer_t *layer);
    /* A graceful close starts (send a goodbye below if the protocol has
     * one). */
    void (*shutdown)(Q_io_layer_t *layer);
    /* Frees the handle. */
    void (*destroy)(void *handle);
    /* Q_IO_LAYER_* or a layer's own value. */
    int (*state)(Q_io_layer_t *layer);
    /* The layer's error text or NULL. */
    const char *(*error_message)(Q_io_layer_t *layer);
} Q_io_layer_cbs_t;

/* Adds a layer on top of the current ones.  The callbacks are copied; the
 * handle is the layer's own (destroy frees it).  Returns the layer or NULL
 * when init refused it (then destroy has freed the handle). */
Q_API Q_io_layer_t *Q_io_layer_add(Q_io_t *io, const char *name, void *handle, const Q_io_layer_cbs_t *cbs);
Q_API void *Q_io_layer_handle(Q_io_layer_t *layer);
Q_API Q_io_t *Q_io_layer_io(Q_io_layer_t *layer);
Q_API const char *Q_io_layer_name(Q_io_layer_t *layer);
/* Read from / write to what lies below this layer. */
Q_API int Q_io_layer_read(Q_io_layer_t *layer, void *buf, size_t len, size_t *got, Q_io_meta_t *meta);
Q_API int Q_io_layer_write(Q_io_layer_t *layer, const void *data, size_t len, const Q_io_meta_t *meta);
/* Raises an event from this layer toward the layers above it and then the
 * owner (a "soft" event).  From the object's thread. */
Q_API void Q_io_layer_raise(Q_io_layer_t *layer, Q_event_type_t type);
/* Sets the object's error text (e.g. before raising ERROR). */
Q_API void Q_io_layer_set_error(Q_io_layer_t *layer, const char *text);
/* Layers by name (the lowest first when several share it; index counts
 * from 0 among those), count, and state by position from the bottom
 * (0 = the layer right above the transport). */
Q_API Q_io_layer_t *Q_io_layer_find(Q_io_t *io, const char *name, size_t index);
Q_API size_t Q_io_layer_count(Q_io_t *io);
Q_API Q_io_layer_t *Q_io_layer_at(Q_io_t *io, size_t position);
/* The layer's state callback's answer, -1 without one. */
Q_API int Q_io_layer_state(Q_io_layer_t *layer);
Q_API const char *Q_io_layer_error(Q_io_layer_t *layer);
/* True while the transport below all layers is open. */
Q_API bool Q_io_transport_open(Q_io_t *io);

/* Trace layer on top of the current layers: cb gets every read and write
 * with its bytes and every other event with none.  dir: 'R' read, 'W'
 * write, 'E' event (type in event). */
typedef void (*Q_io_trace_cb)(Q_io_t *io, char dir, Q_event_type_t event, const uint8_t *data, size_t len,
                              void *arg);
Q_API bool Q_io_add_trace(Q_io_t *io, Q_io_trace_cb cb, void *arg);

/* ---- test backend ------------------------------------------------------ */

/* An in-memory connected pair: the I/O object behaves as a connection of
 * its kind; the controller plays the far end. */
typedef struct Q_io_pair Q_io_pair_t;

/* Creates the far end of an I/O object of the given kind and location (for
 * Q_IO_KIND_PAIR any location). */
Q_API Q_io_t *Q_io_pair_create(Q_io_kind_t kind, const char *location, Q_io_pair_t **peer);
/* Bytes the object will read (a READ event follows on its loop), each feed
 * one read with its metadata (never merged with the next).  A feed of no
 * bytes is a meta-only answer (e.g. of read type
 * Q_IO_BLE_READ_NOTIFY_STATE): one read of 0 bytes with that metadata for a
 * layer reading with metadata; a read without metadata (Q_io_read)
 * passes over it. */
Q_API bool Q_io_pair_feed(Q_io_pair_t *p, const void *data, size_t len, const Q_io_meta_t *meta);
/* Takes what the object wrote so far (new string of *len bytes, Q_free; with
 * metadata of the last write in *meta when not NULL). */
Q_API char *Q_io_pair_take_written(Q_io_pair_t *p, size_t *len, Q_io_meta_t *meta);
/* Takes the oldest write not taken yet, one write at a time with its own
 * metadata (a meta-only write gives a string of 0 bytes): new string of
 * *len bytes (Q_free), NULL when none waits.  Takes from the same writes as
 * Q_io_pair_take_written. */
Q_API char *Q_io_pair_take_write(Q_io_pair_t *p, size_t *len, Q_io_meta_t *meta);
/* A descriptor that polls readable while the object has written bytes not
 * taken yet (a far end waits on it instead of looking again and again), or
 * -1 when none could be made.  Owned by the pair; never read or closed by
 * the caller. */
Q_API int Q_io_pair_wait_fd(Q_io_pair_t *p);
/* The answer of the object's report-size query (Q_io_hid_report_sizes):
 * 0 until set, or the sizes a HID object was created with.  Any thread. */
Q_API void Q_io_pair_set_report_sizes(Q_io_pair_t *p, size_t in, size_t out);
/* While blocked, the object's writes answer Q_IO_WOULDBLOCK; unblocking
 * raises WRITE. */
Q_API void Q_io_pair_block_writes(Q_io_pair_t *p, bool blocked);
/* Raises an event on the object (DISCONNECTED and ERROR close it). */
Q_API void Q_io_pair_inject(Q_io_pair_t *p, Q_event_type_t type, const char *error);
/* The next n opens/reconnects of the object fail with an ERROR event. */
Q_API void Q_io_pair_fail_opens(Q_io_pair_t *p, int n);
/* Whether the object's owner closed it (a disconnect or its destruction)
 * since it last opened: what the far end of a connection reads as its end.
 * A reconnect is no hang-up.  The wait descriptor polls readable once it
 * hung up.  Any thread. */
Q_API bool Q_io_pair_hung_up(Q_io_pair_t *p);
/* Number of times the object connected (opens and reconnects). */
Q_API int Q_io_pair_connects(Q_io_pair_t *p);
/* Frees the controller; the object sees a disconnect if it is still
 * connected. */
Q_API void Q_io_pair_destroy(Q_io_pair_t *p);

/* A test backend: creators of the kind (and of the location, or any
 * location when NULL) then give a test pair instead, and the backend's
 * callback gets its controller.  Removing with cb NULL. */
typedef void (*Q_io_backend_cb)(Q_io_t *io, Q_io_pair_t *peer, void *arg);
Q_API void Q_io_test_backend_set(Q_io_kind_t kind, const char *location, Q_io_backend_cb cb, void *arg);

Q_END_DECLS

#endif
