// Byte-stream transports on Asio: TCP clients, accepted TCP connections,
// serial ports, and TCP listeners.
#include "io_internal.h"

#include <asio.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <type_traits>

using namespace corlane::io;
namespace ev = corlane::event;

namespace {

// The far end is gone: end of stream, a reset or broken connection, or - on
// a serial port or pseudo-terminal - the line hung up under a read (EIO:
// a USB adapter pulled, or the pty's other side closed while the read was
// under way).  What was read before it is still delivered.
bool line_hung_up(const asio::error_code &ec) {
    return ec.category() == asio::error::get_system_category() && ec.value() == EIO;
}

bool stream_gone(const asio::error_code &ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           line_hung_up(ec);
}

} // namespace

namespace {

void endpoint_text(const asio::ip::tcp::endpoint &ep, std::string *addr, uint16_t *port, int *family) {
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    *addr = a.to_string();
    *port = ep.port();
    *family = a.is_v4() ? 4 : 6;
}

// The read buffer of TCP connections: one per event thread, shared by all
// its connections.  A TCP connection waits for readiness without a buffer
// and then reads what is there straight away, so an idle connection holds
// no read buffer of its own.
uint8_t *thread_chunk() {
    thread_local std::array<uint8_t, kReadChunk> chunk;
    return chunk.data();
}

// Reads into a buffer the owner drains with read(); writes queue and go out
// in order.  Stream is asio::ip::tcp::socket or asio::posix::stream_descriptor.
//
// Reading.  A serial port reads through asio into a buffer of its own.  A
// TCP socket waits for readiness (asio's reactor is edge-triggered), then
// reads in place (non-blocking) into the thread's buffer until the socket
// is drained: a read that fills less than the buffer took everything the
// socket held.  Since the readiness wait is started on the loop thread
// right after such a read, before the loop asks the reactor again, no
// arrival can go unseen.  When the read stops for the buffer limit instead,
// the next read starts at once (from a posted handler), without waiting.
//
// Writing.  A TCP write with nothing queued goes to the socket at once; only
// what the socket does not take is queued and written asynchronously.  A
// failure of such a write, and the write event after it, still come from a
// fresh handler, never from inside the caller's write.
template <class Stream> struct StreamTransport : Transport {
    static constexpr bool kInPlace = std::is_same_v<Stream, asio::ip::tcp::socket>;
    std::unique_ptr<Stream> stream;
    std::unique_ptr<std::array<uint8_t, kReadChunk>> chunk; // serial ports
    bool drained = false;                                   // TCP: the last read emptied the socket
    std::string rx;
    size_t rx_off = 0;
    std::deque<std::string> tx;
    size_t tx_off = 0; // bytes of tx.front() already sent
    size_t tx_bytes = 0;
    bool open = false, reading = false, writing = false, eof = false, closing = false;
    uint64_t generation = 0; // bumps on every close so stale handlers stand down

    std::shared_ptr<StreamTransport> self() {
        return std::static_pointer_cast<StreamTransport>(shared_from_this());
    }
    asio::io_context &ctx() { return ev::core_context(io->core); }

    size_t buffered() const { return rx.size() - rx_off; }

    void opened() {
        open = true;
        eof = false;
        closing = false;
        drained = false;
        if constexpr (kInPlace) {
            asio::error_code ignored;
            stream->non_blocking(true, ignored);
        }
        if (!raise(io, Q_EVENT_CONNECTED)) {
            return;
        }
        begin_read();
    }

    void begin_read() {
        if (reading || !open || eof || buffered() >= kMaxReadBuffered) {
            return;
        }
        reading = true;
        auto s = self();
        uint64_t gen = generation;
        if constexpr (kInPlace) {
            if (drained) {
                stream->async_wait(Stream::wait_read,
                                   [s, gen](const asio::error_code &ec) { s->on_readable(ec, gen); });
            } else {
                asio::post(ctx(), [s, gen] { s->on_readable(asio::error_code(), gen); });
            }
            return;
        }
        if (!chunk) {
            chunk = std::make_unique<std::array<uint8_t, kReadChunk>>();
        }
        stream->async_read_some(asio::buffer(*chunk),
                                [s, gen](const asio::error_code &ec, size_t n) { s->on_read(ec, n, gen); });
    }

    // TCP: the socket is readable (or the last read stopped at the limit).
    void on_readable(const asio::error_code &wait_ec, uint64_t gen) {
        if (gen != generation) {
            return;
        }
        reading = false;
        if (io == nullptr || !open) {
            return;
        }
        if (wait_ec) {
            if (wait_ec != asio::error::operation_aborted) {
                set_error(io, wait_ec.message());
                finish_close(Q_EVENT_ERROR);
            }
            return;
        }
        uint8_t *buf = thread_chunk();
        asio::error_code ec;
        size_t got = 0;
        drained = false;
        while (buffered() < kMaxReadBuffered) {
            size_t n = stream->read_some(asio::buffer(buf, kReadChunk), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec.clear();
                drained = true;
                break;
            }
            if (ec) {
                break;
            }
            if (rx_off > 0 && rx_off == rx.size()) {
                rx.clear();
                rx_off = 0;
            }
            rx.append(reinterpret_cast<const char *>(buf), n);
            got += n;
            if (n < kReadChunk) {
                drained = true;
                break;
            }
        }
        if (ec) {
            // Bytes read before the error are delivered with it, as a read
            // that ends the stream delivers what was buffered.
            if (stream_gone(ec)) {
                eof = true;
                if (ec != asio::error::eof) {
                    set_error(io, ec.message());
                }
                if (buffered() > 0 && !raise(io, Q_EVENT_READ)) {
                    return;
                }
                finish_close(Q_EVENT_DISCONNECTED);
            } else {
                set_error(io, ec.message());
                finish_close(Q_EVENT_ERROR);
            }
            return;
        }
        if (got > 0 && !raise(io, Q_EVENT_READ)) {
            return;
        }
        begin_read();
    }

    void on_read(const asio::error_code &ec, size_t n, uint64_t gen) {
        if (gen != generation) {
            return;
        }
        reading = false;
        if (io == nullptr || !open) {
            return;
        }
        if (ec) {
            if (stream_gone(ec)) {
                eof = true;
                if (ec != asio::error::eof) {
                    set_error(io, ec.message());
                }
                if (buffered() > 0 && !raise(io, Q_EVENT_READ)) {
                    return;
                }
                finish_close(Q_EVENT_DISCONNECTED);
            } else if (ec != asio::error::operation_aborted) {
                set_error(io, ec.message());
                finish_close(Q_EVENT_ERROR);
            }
            return;
        }
        if (rx_off > 0 && rx_off == rx.size()) {
            rx.clear();
            rx_off = 0;
        }
        rx.append(reinterpret_cast<const char *>(chunk->data()), n);
        if (!raise(io, Q_EVENT_READ)) {
            return;
        }
        begin_read();
    }

    int read(uint8_t *buf, size_t len, size_t *got, Q_io_meta_t *) override {
        size_t avail = buffered();
        if (avail > 0) {
            size_t n = avail < len ? avail : len;
            std::memcpy(buf, rx.data() + rx_off, n);
            rx_off += n;
            if (rx_off == rx.size()) {
                rx.clear();
                rx_off = 0;
            } else if (rx_off > 65536 && rx_off > rx.size() / 2) {
                rx.erase(0, rx_off);
                rx_off = 0;
            }
            *got = n;
            if (open && !reading) {
                begin_read();
            }
            return Q_IO_SUCCESS;
        }
        if (eof || (!open && io != nullptr && !io->error.empty())) {
            return Q_IO_DISCONNECT;
        }
        return open ? Q_IO_WOULDBLOCK : Q_IO_DISCONNECT;
    }

    int write(const uint8_t *data, size_t len, const Q_io_meta_t *) override {
        if (!open || closing) {
            return Q_IO_DISCONNECT;
        }
        if (tx_bytes > kMaxBuffered) {
            return Q_IO_WOULDBLOCK;
        }
        if constexpr (kInPlace) {
            if (!writing && tx.empty()) {
                // Nothing queued: the socket takes the bytes at once in most
                // cases, and a write done here needs no completion handler
                // (one loop pass fewer per answer).  What it does not take
                // goes the asynchronous way.
                asio::error_code ec;
                size_t n = stream->write_some(asio::buffer(data, len), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    ec.clear();
                    n = 0;
                }
                if (ec) {
                    // Reported from a fresh handler, as an asynchronous
                    // write's failure is.
                    writing = true;
                    auto s = self();
                    uint64_t gen = generation;
                    asio::post(ctx(), [s, gen, ec] { s->on_write(ec, 0, gen); });
                    return Q_IO_SUCCESS;
                }
                if (n == len) {
                    if (io->want_write_event) {
                        auto s = self();
                        uint64_t gen = generation;
                        asio::post(ctx(), [s, gen] {
                            if (gen == s->generation && s->io != nullptr && s->open && s->tx.empty() &&
                                s->io->want_write_event) {
                                raise(s->io, Q_EVENT_WRITE);
                            }
                        });
                    }
                    return Q_IO_SUCCESS;
                }
                data += n;
                len -= n;
            }
        }
        tx.emplace_back(reinterpret_cast<const char *>(data), len);
        tx_bytes += len;
        kick_write();
        return Q_IO_SUCCESS;
    }

    size_t pending() const override { return tx_bytes; }
    size_t unread() const override { return buffered(); }
    void set_linger(uint64_t ms) override { linger_ms = ms; }

    void kick_write() {
        if (writing || tx.empty() || !open) {
            return;
        }
        writing = true;
        auto s = self();
        uint64_t gen = generation;
        const std::string &front = tx.front();
        stream->async_write_some(asio::buffer(front.data() + tx_off, front.size() - tx_off),
                                 [s, gen](const asio::error_code &ec, size_t n) { s->on_write(ec, n, gen); });
    }

    void on_write(const asio::error_code &ec, size_t n, uint64_t gen) {
        if (gen != generation) {
            return;
        }
        writing = false;
        if (io == nullptr || !open) {
            return;
        }
        if (ec) {
            if (ec != asio::error::operation_aborted) {
                set_error(io, ec.message());
                // A line that hung up under the write is gone as it is under a read.
                finish_close(line_hung_up(ec) ? Q_EVENT_DISCONNECTED : Q_EVENT_ERROR);
            }
            return;
        }
        tx_off += n;
        tx_bytes -= n;
        if (tx_off == tx.front().size()) {
            tx.pop_front();
            tx_off = 0;
        }
        if (!tx.empty()) {
            kick_write();
            return;
        }
        if (closing) {
            finish_close(Q_EVENT_DISCONNECTED);
            return;
        }
        if (io->want_write_event) {
            raise(io, Q_EVENT_WRITE);
        }
    }

    // A transport that owns more than the stream lets it go here.
    virtual void on_shut() {}

    void shut() {
        on_shut();
        ++generation;
        open = false;
        reading = writing = false;
        if (stream) {
            asio::error_code ignored;
            stream->cancel(ignored);
            stream->close(ignored);
        }
        tx.clear();
        tx_off = tx_bytes = 0;
    }

    // Closes and tells the owner, from a fresh handler so the owner's
    // callback is never re-entered from inside one of its own calls.
    // A graceful close that first lets the peer finish sending (Q_io_set_linger):
    // the sending side is shut once everything queued went out, and the
    // socket closes when the peer closes its side or the time is up.  Closing
    // with bytes unread would reset the connection, and a peer still sending
    // could lose the answer it was sent.
    uint64_t linger_ms = 0;
    std::unique_ptr<asio::steady_timer> linger_timer;

    void start_linger() {
        const uint64_t ms = linger_ms;
        linger_ms = 0;
        asio::error_code ignored;
        stream->shutdown(asio::socket_base::shutdown_send, ignored);
        linger_timer = std::make_unique<asio::steady_timer>(ctx());
        linger_timer->expires_after(std::chrono::milliseconds(ms));
        auto s = self();
        uint64_t gen = generation;
        linger_timer->async_wait([s, gen](const asio::error_code &ec) {
            if (!ec && gen == s->generation && s->io != nullptr && s->open) {
                s->finish_close(Q_EVENT_DISCONNECTED);
            }
        });
        begin_read();
    }

    void finish_close(Q_event_type_t type) {
        if constexpr (kInPlace) {
            if (type == Q_EVENT_DISCONNECTED && closing && linger_ms != 0 && open && !eof) {
                start_linger();
                return;
            }
        }
        shut();
        auto s = self();
        asio::post(ctx(), [s, type] {
            if (s->io != nullptr) {
                transport_closed(s->io);
                raise(s->io, type);
            }
        });
    }

    void close_graceful() override {
        if (!open) {
            return;
        }
        closing = true;
        if (!writing && tx.empty()) {
            finish_close(Q_EVENT_DISCONNECTED);
        }
    }

    void close_now() override { shut(); }
    bool is_open() const override { return open; }
};

struct TcpClient : StreamTransport<asio::ip::tcp::socket> {
    std::string host;
    uint16_t port = 0;
    std::unique_ptr<asio::ip::tcp::resolver> resolver;

    void start() override {
        rx.clear();
        rx_off = 0;
        stream = std::make_unique<asio::ip::tcp::socket>(ctx());
        resolver = std::make_unique<asio::ip::tcp::resolver>(ctx());
        auto s = std::static_pointer_cast<TcpClient>(shared_from_this());
        uint64_t gen = generation;
        resolver->async_resolve(
            host, std::to_string(port),
            [s, gen](const asio::error_code &ec, const asio::ip::tcp::resolver::results_type &results) {
                if (gen != s->generation || s->io == nullptr) {
                    return;
                }
                if (ec) {
                    s->fail("cannot resolve " + s->host + ": " + ec.message());
                    return;
                }
                asio::async_connect(*s->stream, results,
                                    [s, gen](const asio::error_code &ec2, const asio::ip::tcp::endpoint &ep) {
                                        if (gen != s->generation || s->io == nullptr) {
                                            return;
                                        }
                                        if (ec2) {
                                            s->fail("cannot connect to " + s->host + ":" +
                                                    std::to_string(s->port) + ": " + ec2.message());
                                            return;
                                        }
                                        asio::error_code ignored;
                                        s->stream->set_option(asio::ip::tcp::no_delay(true), ignored);
                                        endpoint_text(ep, &s->io->peer_addr, &s->io->peer_port,
                                                      &s->io->peer_family);
                                        s->opened();
                                    });
            });
    }

    void fail(const std::string &text) {
        set_error(io, text);
        shut();
        transport_closed(io);
        raise(io, Q_EVENT_ERROR);
    }

    bool reconnect() override {
        shut();
        if (resolver) {
            resolver->cancel();
        }
        start();
        return true;
    }

    uint16_t local_port() const override {
        asio::error_code ec;
        return stream ? stream->local_endpoint(ec).port() : 0;
    }
};

struct TcpAccepted : StreamTransport<asio::ip::tcp::socket> {
    Accepted a;
    void start() override {
        stream = std::make_unique<asio::ip::tcp::socket>(ctx());
        asio::error_code ec;
        stream->assign(a.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), a.fd, ec);
        if (ec) {
            ::close(a.fd);
            a.fd = -1;
            set_error(io, ec.message());
            transport_closed(io);
            raise(io, Q_EVENT_ERROR);
            return;
        }
        a.fd = -1;
        stream->set_option(asio::ip::tcp::no_delay(true), ec);
        opened();
    }
    void close_now() override {
        StreamTransport::close_now();
        if (a.fd >= 0) {
            ::close(a.fd);
            a.fd = -1;
        }
    }
    uint16_t local_port() const override {
        asio::error_code ec;
        return stream ? stream->local_endpoint(ec).port() : 0;
    }
};

speed_t baud_constant(uint32_t baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return 0;
    }
}

struct Serial : StreamTransport<asio::posix::stream_descriptor> {
    std::string path;
    uint32_t baud = 115200;
    int flow = 0;
    uint32_t mode = 0;

    void start() override {
        rx.clear();
        rx_off = 0;
        std::string why;
        int fd = open_port(&why);
        if (fd < 0) {
            set_error(io, why);
            transport_closed(io);
            raise(io, Q_EVENT_ERROR);
            return;
        }
        stream = std::make_unique<asio::posix::stream_descriptor>(ctx(), fd);
        io->peer_addr = path;
        opened();
    }

    int open_port(std::string *why) {
        speed_t speed = baud_constant(baud);
        if (speed == 0) {
            *why = "unsupported baud rate " + std::to_string(baud);
            return -1;
        }
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *why = "cannot open " + path + ": " + std::strerror(errno);
            return -1;
        }
        // Judged before the port is touched: a file the account the port is
        // opened for may not use keeps its settings and gets no byte.
        if (!opened_file(io, fd, path, why)) {
            ::close(fd);
            return -1;
        }
        termios t{};
        if (tcgetattr(fd, &t) != 0) {
            *why = path + " is not a serial port: " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        t.c_cflag |= (mode & 0x10) ? CS7 : CS8;
        if ((mode & 0x0F) == 1) {
            t.c_cflag |= PARENB;
        } else if ((mode & 0x0F) == 2) {
            t.c_cflag |= PARENB | PARODD;
        }
        if (mode & 0x20) {
            t.c_cflag |= CSTOPB;
        }
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        if (flow == 1) {
            t.c_cflag |= CRTSCTS;
        } else if (flow == 2) {
            t.c_iflag |= IXON | IXOFF;
        }
        // VMIN 1: with 0 an idle port reads as end of file.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(fd, TCSANOW, &t) != 0 && !framing_kept_by_pty(fd, &t)) {
            *why = "cannot configure " + path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // A pseudo-terminal has no line to frame: it keeps eight bits without
    // parity whatever it is asked, and once it has been asked for another
    // framing, refuses the same request again (EINVAL) - so a port opened a
    // second time would fail.  Its framing is taken as it is and the rest of
    // the settings applied.
    static bool framing_kept_by_pty(int fd, termios *want) {
        if (errno != EINVAL) {
            return false;
        }
        struct stat st {};
        // Unix 98 pseudo-terminal slaves have majors 136 to 143.
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) < 136 ||
            major(st.st_rdev) > 143) {
            errno = EINVAL;
            return false;
        }
        termios now{};
        if (tcgetattr(fd, &now) != 0) {
            return false;
        }
        const tcflag_t framing = CSIZE | PARENB | PARODD | CSTOPB;
        want->c_cflag = (want->c_cflag & ~framing) | (now.c_cflag & framing);
        return tcsetattr(fd, TCSANOW, want) == 0;
    }

    bool reconnect() override {
        shut();
        start();
        return true;
    }
};

// A Bluetooth Serial Port link: BlueZ connects it and hands over the
// socket, which then reads and writes like any other.
struct BtClassic : StreamTransport<asio::posix::stream_descriptor> {
    std::string address; // "address" or "address,service UUID"
    uint64_t open_ms = 0;
    std::shared_ptr<SppLink> spp;

    // A descriptor in flight to the event thread, closed if it never lands.
    struct Fd {
        int fd;
        explicit Fd(int f) : fd(f) {}
        Fd(const Fd &) = delete;
        Fd &operator=(const Fd &) = delete;
        ~Fd() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        int release() { return std::exchange(fd, -1); }
    };

    void start() override {
        rx.clear();
        rx_off = 0;
        uint64_t gen = generation;
        std::weak_ptr<Transport> weak = weak_from_this();
        ev::Core *core = io->core;
        spp = bluez_spp_connect(
            address, open_ms,
            [weak, core, gen](int fd, const std::string &err) {
                auto held = std::make_shared<Fd>(fd);
                ev::core_post(core, [weak, gen, held, err] {
                    auto s = std::static_pointer_cast<BtClassic>(weak.lock());
                    if (s && s->io != nullptr && s->generation == gen) {
                        s->connected(held->release(), err);
                    }
                });
            },
            [weak, core, gen](const std::string &why) {
                ev::core_post(core, [weak, gen, why] {
                    auto s = std::static_pointer_cast<BtClassic>(weak.lock());
                    if (s && s->io != nullptr && s->generation == gen && s->open) {
                        set_error(s->io, why);
                        s->finish_close(Q_EVENT_DISCONNECTED);
                    }
                });
            });
    }

    void connected(int fd, const std::string &err) {
        if (fd < 0) {
            spp.reset();
            set_error(io, err);
            transport_closed(io);
            raise(io, Q_EVENT_ERROR);
            return;
        }
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        stream = std::make_unique<asio::posix::stream_descriptor>(ctx(), fd);
        io->peer_addr = address.substr(0, address.find(','));
        opened();
    }

    // Closing the socket ends the link; the profile goes with it.
    void on_shut() override { spp.reset(); }

    bool reconnect() override {
        shut();
        start();
        return true;
    }
};

// A listener: the socket is bound when created (so errors show at once) and
// joins the loop's Asio context when put on a loop.
struct Listener : Transport {
    int fd = -1;
    int family = 4;
    // Set once before the listener is published, never changed after.
    uint16_t bound_port = 0;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::deque<Accepted> waiting;
    bool accepting = false, open = false;
    uint64_t generation = 0;
    static constexpr size_t kMaxWaiting = 128;
    // Accepting pauses while the process (or the system) has no descriptor
    // or memory for another connection: asking again at once would fail
    // again at once, round and round.  The pause doubles while it lasts.
    std::unique_ptr<asio::steady_timer> pause;
    uint64_t pause_ms = 0;
    static constexpr uint64_t kFirstPauseMs = 10;
    static constexpr uint64_t kLongestPauseMs = 1000;

    static bool out_of_resources(const asio::error_code &ec) {
        const int e = ec.value();
        return ec.category() == asio::system_category() &&
               (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
    }

    void pause_accepting() {
        pause_ms = pause_ms == 0 ? kFirstPauseMs : std::min(pause_ms * 2, kLongestPauseMs);
        if (!pause) {
            pause = std::make_unique<asio::steady_timer>(ev::core_context(io->core));
        }
        accepting = true; // nothing else starts an accept meanwhile
        pause->expires_after(std::chrono::milliseconds(pause_ms));
        auto s = std::static_pointer_cast<Listener>(shared_from_this());
        uint64_t gen = generation;
        pause->async_wait([s, gen](const asio::error_code &ec) {
            if (ec || gen != s->generation) {
                return;
            }
            s->accepting = false;
            if (s->io != nullptr && s->open) {
                s->accept_next();
            }
        });
    }

    ~Listener() override {
        for (auto &a : waiting) {
            ::close(a.fd);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    void start() override {
        acceptor = std::make_unique<asio::ip::tcp::acceptor>(ev::core_context(io->core));
        asio::error_code ec;
        acceptor->assign(family == 6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            // Not listening: the owner's ERROR finds the listener closed.
            ::close(fd);
            fd = -1;
            set_error(io, ec.message());
            transport_closed(io);
            raise(io, Q_EVENT_ERROR);
            return;
        }
        fd = -1;
        open = true;
        accept_next();
    }

    void accept_next() {
        if (accepting || !open || waiting.size() >= kMaxWaiting) {
            return;
        }
        accepting = true;
        auto s = std::static_pointer_cast<Listener>(shared_from_this());
        uint64_t gen = generation;
        acceptor->async_accept([s, gen](const asio::error_code &ec, asio::ip::tcp::socket sock) {
            if (gen != s->generation) {
                return;
            }
            s->accepting = false;
            if (s->io == nullptr || !s->open) {
                return;
            }
            if (ec) {
                if (ec == asio::error::operation_aborted) {
                    return;
                }
                // Running out of descriptors or a peer that gave up: report
                // and keep listening, after a pause when it is descriptors
                // or memory that lack.
                set_error(s->io, ec.message());
                if (!raise(s->io, Q_EVENT_ERROR)) {
                    return;
                }
                if (out_of_resources(ec)) {
                    s->pause_accepting();
                } else {
                    s->accept_next();
                }
                return;
            }
            s->pause_ms = 0;
            Accepted a;
            asio::error_code ec2;
            auto ep = sock.remote_endpoint(ec2);
            if (!ec2) {
                endpoint_text(ep, &a.addr, &a.port, &a.family);
            }
            auto own = sock.local_endpoint(ec2);
            if (!ec2) {
                int own_family = 0;
                endpoint_text(own, &a.local_addr, &a.local_port, &own_family);
            }
            a.v6 = s->family == 6;
            a.fd = sock.release(ec2);
            if (ec2 || a.fd < 0) {
                s->accept_next();
                return;
            }
            s->waiting.push_back(a);
            if (!raise(s->io, Q_EVENT_ACCEPT)) {
                return;
            }
            s->accept_next();
        });
    }

    int read(uint8_t *, size_t, size_t *, Q_io_meta_t *) override { return Q_IO_INVALID; }
    int write(const uint8_t *, size_t, const Q_io_meta_t *) override { return Q_IO_INVALID; }
    void close_graceful() override {
        close_now();
        auto s = shared_from_this();
        if (io != nullptr && io->core != nullptr) {
            asio::post(ev::core_context(io->core), [s] {
                if (s->io != nullptr) {
                    transport_closed(s->io);
                    raise(s->io, Q_EVENT_DISCONNECTED);
                }
            });
        }
    }
    void close_now() override {
        ++generation;
        open = false;
        accepting = false;
        if (pause) {
            pause->cancel();
        }
        if (acceptor) {
            asio::error_code ignored;
            acceptor->close(ignored);
        }
    }
    bool is_open() const override { return open || fd >= 0; }
    // Read from any thread (Q_io_local_port) while the loop thread may be
    // starting or closing the acceptor, so it returns the port recorded at
    // bind time rather than asking the socket.
    uint16_t local_port() const override { return bound_port; }
};

void put_err(char *err, size_t errlen, const std::string &msg) {
    if (err != nullptr && errlen > 0) {
        std::snprintf(err, errlen, "%s", msg.c_str());
    }
}

} // namespace

namespace corlane::io {

std::shared_ptr<Transport> make_tcp_client(const std::string &host, uint16_t port) {
    auto t = std::make_shared<TcpClient>();
    // "[v6]" brackets are for display only.
    t->host =
        host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    t->port = port;
    return t;
}

std::shared_ptr<Transport> make_bt_classic(const std::string &address, uint64_t open_ms) {
    auto t = std::make_shared<BtClassic>();
    t->address = address;
    t->open_ms = open_ms;
    return t;
}

std::shared_ptr<Transport> make_tcp_accepted(const Accepted &a) {
    auto t = std::make_shared<TcpAccepted>();
    t->a = a;
    return t;
}

} // namespace corlane::io

extern "C" {

Q_API Q_io_t *Q_io_listener_create(const char *bind_addr, int family, uint16_t port, char *err,
                                   size_t errlen) {
    return Q_io_listener_create_ex(bind_addr, family, port, nullptr, err, errlen);
}

Q_API Q_io_t *Q_io_listener_create_ex(const char *bind_addr, int family, uint16_t port, int *result,
                                      char *err, size_t errlen) {
    int ignored = 0;
    int &why = result != nullptr ? *result : ignored;
    why = Q_IO_INVALID;
    if (family != 4 && family != 6) {
        put_err(err, errlen, "address family must be 4 or 6");
        return nullptr;
    }
    sockaddr_storage ss{};
    socklen_t sl;
    bool any = bind_addr == nullptr || *bind_addr == '\0';
    if (family == 6) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        s6->sin6_addr = in6addr_any;
        if (!any && inet_pton(AF_INET6, bind_addr, &s6->sin6_addr) != 1) {
            put_err(err, errlen, std::string("invalid IPv6 address: ") + bind_addr);
            return nullptr;
        }
        sl = sizeof(sockaddr_in6);
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        s4->sin_addr.s_addr = htonl(INADDR_ANY);
        if (!any && inet_pton(AF_INET, bind_addr, &s4->sin_addr) != 1) {
            put_err(err, errlen, std::string("invalid IPv4 address: ") + bind_addr);
            return nullptr;
        }
        sl = sizeof(sockaddr_in);
    }
    // A family or local address this machine does not have is told apart
    // from one it has but cannot use now (in use, not permitted).
    auto failure = [&](int e) {
        why =
            e == EAFNOSUPPORT || e == EPROTONOSUPPORT || e == EADDRNOTAVAIL ? Q_IO_NOT_AVAILABLE : Q_IO_ERROR;
        return std::strerror(e);
    };
    int fd = ::socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        put_err(err, errlen, std::string("cannot create socket: ") + failure(errno));
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == 6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const char *text = failure(errno);
        put_err(err, errlen,
                std::string("cannot listen on ") + (any ? (family == 6 ? "::" : "0.0.0.0") : bind_addr) +
                    " port " + std::to_string(port) + ": " + text);
        ::close(fd);
        return nullptr;
    }
    auto t = std::make_shared<Listener>();
    t->fd = fd;
    t->family = family;
    t->bound_port = port;
    if (port == 0) {
        sockaddr_storage got{};
        socklen_t gl = sizeof got;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&got), &gl) == 0) {
            t->bound_port = got.ss_family == AF_INET6
                                ? ntohs(reinterpret_cast<sockaddr_in6 *>(&got)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in *>(&got)->sin_port);
        }
    }
    Q_io_t *io =
        new_io(Q_IO_KIND_LISTENER, t, std::string(any ? "" : bind_addr) + ":" + std::to_string(port));
    why = io != nullptr ? Q_IO_SUCCESS : Q_IO_ERROR;
    return io;
}

Q_API int Q_io_accept(Q_io_t *listener, Q_io_t **conn) {
    if (conn != nullptr) {
        *conn = nullptr;
    }
    if (listener == nullptr || conn == nullptr || listener->kind != Q_IO_KIND_LISTENER) {
        return Q_IO_INVALID;
    }
    auto *l = static_cast<Listener *>(listener->transport.get());
    if (l == nullptr || l->waiting.empty()) {
        return l && l->open ? Q_IO_WOULDBLOCK : Q_IO_ERROR;
    }
    Accepted a = l->waiting.front();
    l->waiting.pop_front();
    l->accept_next();
    Q_io_t *io = new_io(Q_IO_KIND_TCP, make_tcp_accepted(a), a.addr + ":" + std::to_string(a.port));
    if (io == nullptr) {
        ::close(a.fd);
        return Q_IO_ERROR;
    }
    io->peer_addr = a.addr;
    io->peer_port = a.port;
    io->peer_family = a.family;
    io->local_addr = a.local_addr;
    io->local_addr_port = a.local_port;
    for (auto &tpl : listener->accept_templates) {
        if (!tpl(io)) {
            Q_io_destroy(io);
            set_error(listener, "cannot set up an accepted connection");
            return Q_IO_ERROR;
        }
    }
    *conn = io;
    return Q_IO_SUCCESS;
}

Q_API Q_io_t *Q_io_serial_create(const char *path, uint32_t baud, int flow, uint32_t mode) {
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    if (Q_io_t *test = backend_create(Q_IO_KIND_SERIAL, path)) {
        return test;
    }
    auto t = std::make_shared<Serial>();
    t->path = path;
    t->baud = baud;
    t->flow = flow;
    t->mode = mode;
    return new_io(Q_IO_KIND_SERIAL, t, path);
}

Q_API char *Q_io_serial_enumerate(void) {
    std::string out;
    DIR *d = opendir("/dev");
    if (d != nullptr) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("ttyS", 0) == 0 || n.rfind("ttyUSB", 0) == 0 || n.rfind("ttyACM", 0) == 0) {
                std::string p = "/dev/" + n;
                int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    termios t{};
                    if (tcgetattr(fd, &t) == 0) {
                        out += p + "\n";
                    }
                    ::close(fd);
                }
            }
        }
        closedir(d);
    }
    return strdup(out.c_str());
}

} // extern "C"
