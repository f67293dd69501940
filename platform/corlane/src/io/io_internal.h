// The I/O object, its transport and its layers.  Everything here runs on the
// object's event thread unless said otherwise.
#ifndef CORLANE_IO_INTERNAL_H
#define CORLANE_IO_INTERNAL_H

#include <corlane/io.h>

#include "event/event_internal.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace corlane::io {

// The bottom of an I/O object: a socket, a serial port, a HID device, a test
// pair.  Transports are shared with their pending completion handlers, which
// find the object through `io` (cleared when the object goes away).
struct Transport : std::enable_shared_from_this<Transport> {
    Q_io_t *io = nullptr;
    virtual ~Transport() = default;
    // On the object's thread, once it is on a loop: connect or open, then
    // raise CONNECTED or ERROR.
    virtual void start() = 0;
    virtual int read(uint8_t *buf, size_t len, size_t *got, Q_io_meta_t *meta) = 0;
    virtual int write(const uint8_t *data, size_t len, const Q_io_meta_t *meta) = 0;
    virtual size_t pending() const { return 0; }
    // Bytes received and not yet read by the layers above.
    virtual size_t unread() const { return 0; }
    // The next graceful close lingers up to ms for the peer (Q_io_set_linger).
    virtual void set_linger(uint64_t ms) { (void)ms; }
    // Send what is queued, close, then raise DISCONNECTED.
    virtual void close_graceful() = 0;
    // Close at once, no event.
    virtual void close_now() = 0;
    // Close and connect again (CONNECTED or ERROR follows).  False when the
    // kind cannot.
    virtual bool reconnect() { return false; }
    virtual bool is_open() const = 0;
    virtual uint16_t local_port() const { return 0; }
    // A HID link's largest input and output report sizes (0 where unknown);
    // false for a transport that carries no reports.
    virtual bool report_sizes(size_t *in, size_t *out) const {
        (void)in;
        (void)out;
        return false;
    }
};

// Runs the part of the object's life that must not outlive it: the handler
// holds this token and checks it after every call that may have destroyed
// the object.
using AliveToken = std::shared_ptr<std::atomic<bool>>;

// A waiting accepted connection.
struct Accepted {
    int fd = -1;
    std::string addr;
    uint16_t port = 0;
    int family = 0;
    bool v6 = false; // the socket's own family
    // This end of the connection (the address the peer connected to).
    std::string local_addr;
    uint16_t local_port = 0;
};

// A setting a listener hands to each accepted connection.
using AcceptTemplate = std::function<bool(Q_io_t *)>;

} // namespace corlane::io

struct Q_io_layer {
    Q_io_t *io = nullptr;
    std::string name;
    void *handle = nullptr;
    Q_io_layer_cbs_t cbs{};
    size_t pos = 0;
};

struct Q_io {
    Q_io_kind_t kind = Q_IO_KIND_TCP;
    std::string location;
    corlane::event::Core *core = nullptr;
    Q_event_cb cb = nullptr;
    void *arg = nullptr;
    std::vector<std::unique_ptr<Q_io_layer>> layers;
    std::shared_ptr<corlane::io::Transport> transport;
    corlane::io::AliveToken alive = std::make_shared<std::atomic<bool>>(true);
    std::string error;
    std::string peer_addr;
    uint16_t peer_port = 0;
    int peer_family = 0;
    // An accepted TCP connection's own end, recorded at accept so any thread
    // may read it (Q_io_peer_uid) without touching a socket that may close.
    std::string local_addr;
    uint16_t local_addr_port = 0;
    bool user_disconnect = false;
    bool want_write_event = false;
    // Events a layer raised while the owner was inside Q_io_read or
    // Q_io_write, already handed to the loop (one of a kind at a time), by
    // bit (1 << type).
    std::atomic<uint32_t> deferred{0};
    uint64_t member_id = 0;
    std::vector<corlane::io::AcceptTemplate> accept_templates;
    bool has_proxy_info = false;
    Q_proxy_info_t proxy_info{};
    // The account a file-opening kind opens its file for
    // (Q_io_set_open_for); set before the object joins its loop.
    bool open_for_set = false;
    uint32_t open_for_uid = 0;
    // The file the object opened last, as it was then (Q_io_check_open_for
    // reads it from any thread).
    std::mutex opened_mutex;
    bool opened_known = false;
    struct stat opened_stat {};
    std::string opened_path;
    // Report sizes given to the object itself (Q_io_hid_set_report_sizes).
    bool has_report_sizes = false;
    size_t report_in = 0;
    size_t report_out = 0;
};

namespace corlane::io {

Q_io_t *new_io(Q_io_kind_t kind, std::shared_ptr<Transport> t, std::string location = {});
// After a file-opening kind opened path: records the file fd has open and
// applies the object's open-for account (Q_io_set_open_for); false with
// why when that account may not use it (the caller closes fd).
bool opened_file(Q_io_t *io, int fd, const std::string &path, std::string *why);
// The same for a file known only by its path (a HID device node that the
// HID library opened): the node's own state is recorded and judged.
bool opened_path(Q_io_t *io, const std::string &path, std::string *why);
// The refusal of a file to account uid (UINT32_MAX: an account not known).
std::string refusal(const std::string &path, uint32_t uid);
// Hands an event up from above layer position `from` (0: from the
// transport, through every layer) to the owner.
void dispatch(Q_io_t *io, size_t from, Q_event_type_t type);
// Same, from the transport; returns false when the object went away during
// the call.
bool raise(Q_io_t *io, Q_event_type_t type);
void set_error(Q_io_t *io, const std::string &text);
int read_below(Q_io_t *io, size_t pos, void *buf, size_t len, size_t *got, Q_io_meta_t *meta);
int write_below(Q_io_t *io, size_t pos, const void *data, size_t len, const Q_io_meta_t *meta);
// The transport finished closing: leave the loop's member list.
void transport_closed(Q_io_t *io);

// Transports.
std::shared_ptr<Transport> make_tcp_client(const std::string &host, uint16_t port);
std::shared_ptr<Transport> make_tcp_accepted(const Accepted &a);
std::shared_ptr<Transport> make_unavailable(const char *what);
// The test backend registered for a kind and location, if any: gives the
// object (a pair) or NULL.  A HID device's creation sizes are what the pair
// answers to the report-size query until the test sets others.
Q_io_t *backend_create(Q_io_kind_t kind, const std::string &location, size_t report_in = 0,
                       size_t report_out = 0);

// Bluetooth through BlueZ (io_bluez.cpp).  A Serial Port connection runs
// its D-Bus work on a thread of its own and calls done from there once:
// with the connected socket (the callee owns it) or -1 and why; dropped,
// from there too, when BlueZ asks the link to end.  Dropping the last
// reference stops the thread and tells BlueZ goodbye without waiting.  The
// connect takes at most open_ms (0: 20 s) in all.
struct SppLink;
using SppConnected = std::function<void(int fd, const std::string &error)>;
using SppDropped = std::function<void(const std::string &why)>;
std::shared_ptr<SppLink> bluez_spp_connect(const std::string &address, uint64_t open_ms, SppConnected done,
                                           SppDropped dropped);
std::shared_ptr<Transport> make_bt_classic(const std::string &address, uint64_t open_ms); // io_stream.cpp
// A BLE link whose whole open (a discovery when BlueZ does not know the
// device, the connect, the services) takes at most open_ms (0: 20 s).
std::shared_ptr<Transport> make_ble(const std::string &location, uint64_t open_ms);
// The lists: false with why when BlueZ cannot be asked.
bool bluez_paired(std::string *out, std::string *why);
bool bluez_scan(uint64_t ms, std::string *out, std::string *why);

// Built-in layers.
bool add_tls_client_layer(Q_io_t *io, Q_tls_clientctx_t *ctx, const std::string &host);
bool add_tls_server_layer(Q_io_t *io, Q_tls_serverctx_t *ctx);
bool add_proxy_layer(Q_io_t *io, Q_proxy_trust_cb trust, void *arg);
bool tls_layer_info(Q_io_layer_t *layer, int64_t *ms, std::string *proto, std::string *cipher, bool *reused);
bool tls_layer_peer_subject(Q_io_layer_t *layer, std::string *subject);
bool tls_layer_verify_error(Q_io_layer_t *layer, std::string *why);
// Whether the layer's session holds ciphertext not yet made into clear text.
bool tls_layer_unread_input(Q_io_layer_t *layer);

constexpr size_t kMaxBuffered = 4u << 20; // unsent bytes before writes would block
// Received bytes a TCP connection holds before it stops reading its socket:
// what its owner has not read yet waits in the system's buffers instead.
constexpr size_t kMaxReadBuffered = 256u << 10;
constexpr size_t kReadChunk = 16384;

} // namespace corlane::io

#endif
