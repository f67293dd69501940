// Byte transports of the simulated terminal: descriptors (TCP, pty,
// socketpair), TLS over a descriptor, the far end of corlane's in-memory
// test pair, and bytes in USB HID reports over any of them.
#include "termsim.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace termsim {

namespace {

// The read loops below run until the descriptor reports EAGAIN, so on a blocking descriptor they
// would hang after the last byte. The flags already set are read first and kept.
void set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Sends all n bytes across as many writes as the descriptor needs. A full buffer (EAGAIN) waits up
// to a second for room and then tries again; the poll's result is not looked at, because the next
// write tells whether there is room or an error. The blocking happens here so that callers never
// see a partial write.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pf{fd, POLLOUT, 0};
            poll(&pf, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

// Owns the descriptor from construction on and closes it at the latest when destroyed. An fd_ of
// -1 marks the transport closed, and read and write then answer false.
class FdTransport : public Transport {
  public:
    explicit FdTransport(int fd) : fd_(fd) { set_nonblock(fd_); }
    ~FdTransport() override { close(); }
    int fd() const override { return fd_; }
    bool read(std::string &into) override {
        if (fd_ < 0) {
            return false;
        }
        char buf[16384];
        // Drains everything the descriptor holds. Bytes read before the end of the stream stay in
        // into even when the answer is false, so a caller should use them before acting on the
        // close.
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<size_t>(n));
                continue;
            }
            // EINTR may leave bytes unread, but the descriptor still polls readable and the next
            // call picks them up.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return true;
            }
            // End of stream, or a pty whose other side closed (EIO).
            return false;
        }
    }
    bool write(const std::string &bytes) override {
        return fd_ >= 0 && write_all(fd_, bytes.data(), bytes.size());
    }
    void close() override {
        if (fd_ >= 0) {
            ::close(fd_);
            // The system may hand the same number to a new descriptor at once, so a second close
            // must not reach it.
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// Borrows the pair and never frees it. Unlike the descriptor transports, destroying it does not
// hang up; only close() does.
class PairTransport : public Transport {
  public:
    explicit PairTransport(Q_io_pair_t *p) : p_(p) {}
    int fd() const override { return Q_io_pair_wait_fd(p_); }
    bool read(std::string &into) override {
        if (closed_) {
            return false;
        }
        // What the host wrote before it closed is read first, as over a
        // socket.
        bool hung_up = Q_io_pair_hung_up(p_);
        size_t len = 0;
        char *got = Q_io_pair_take_written(p_, &len, nullptr);
        if (got != nullptr) {
            into.append(got, len);
            Q_free(got);
        }
        // The hang-up was sampled before the bytes were taken. Had it been sampled after, a host
        // that wrote and closed in between would be reported closed with its last bytes still in
        // the pair; this way the next read takes them.
        return !hung_up;
    }
    bool write(const std::string &bytes) override {
        return !closed_ && Q_io_pair_feed(p_, bytes.data(), bytes.size(), nullptr);
    }
    void close() override {
        if (!closed_) {
            closed_ = true;
            // The host learns of the hang-up as an event on its Q_io; closed_ keeps that to one
            // event however often close() is called.
            Q_io_pair_inject(p_, Q_EVENT_DISCONNECTED, nullptr);
        }
    }

  private:
    Q_io_pair_t *p_;
    bool closed_ = false;
};

// Owns the descriptor, the context and the session. A null ssl_ is the mark of a closed transport
// that read and write test.
class TlsTransport : public Transport {
  public:
    TlsTransport(int fd, SSL_CTX *ctx, SSL *ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
    ~TlsTransport() override { close(); }
    int fd() const override { return fd_; }
    bool read(std::string &into) override {
        if (ssl_ == nullptr) {
            return false;
        }
        char buf[16384];
        // OpenSSL can hold decrypted bytes that polling the descriptor does not show, so the loop
        // must go on until SSL_read has nothing left; stopping early could strand them until the
        // peer sends again.
        for (;;) {
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<size_t>(n));
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            // Wanting more traffic means the stream is still open. Everything else, the peer's
            // orderly TLS close included, counts as closed.
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
    }
    bool write(const std::string &bytes) override {
        size_t off = 0;
        while (ssl_ != nullptr && off < bytes.size()) {
            // After a wait, off is unchanged, so the retry passes the same pointer and length, as
            // OpenSSL requires of a repeated SSL_write.
            int n = SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off));
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                return false;
            }
            // A TLS write may first need input from the peer, so the direction to wait for comes
            // from the error and is not always POLLOUT.
            pollfd pf{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            poll(&pf, 1, 1000);
        }
        return ssl_ != nullptr;
    }
    void close() override {
        if (ssl_ != nullptr) {
            // Sends the TLS close notice without waiting for the peer's, and so has to come before
            // the descriptor is closed.
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
    SSL_CTX *ctx_;
    SSL *ssl_;
};

// 0x02, a length byte, the bytes, zeros to the report size.  A report
// whose length byte does not fit is dropped whole.
class HidTransport : public Transport {
  public:
    // The sizes are named from the host's side: read() takes apart reports of host_out bytes,
    // write() makes reports of host_in bytes. Both include the two header bytes, so each must be
    // above 2 for a report to carry anything.
    HidTransport(std::unique_ptr<Transport> inner, size_t host_in, size_t host_out)
        : inner_(std::move(inner)), in_(host_in), out_(host_out) {}
    int fd() const override { return inner_->fd(); }
    bool read(std::string &into) override {
        // The answer is kept until the buffered reports are unpacked, so those that arrive with
        // the close are still handed up.
        bool open = inner_->read(buf_);
        // Only whole reports are taken. With 64-byte reports, 100 buffered bytes give one report
        // and leave 36 in buf_ for the next read.
        while (buf_.size() >= out_) {
            size_t n = static_cast<unsigned char>(buf_[1]);
            // A 64-byte report has room for 62 bytes; a length of 63 would reach into the report
            // after it.
            if (n <= out_ - 2) {
                into.append(buf_, 2, n);
            }
            buf_.erase(0, out_);
        }
        return open;
    }
    bool write(const std::string &bytes) override {
        std::string reports;
        // The length is one byte, whatever the report size.
        const size_t limit = std::min<size_t>(in_ - 2, 255);
        // With 64-byte reports the limit is 62, so 100 bytes become two reports carrying 62 and
        // 38, 128 bytes on the wire. With 512-byte reports the limit is 255, not 510. Empty input
        // makes no report.
        for (size_t off = 0; off < bytes.size(); off += limit) {
            std::string chunk = bytes.substr(off, limit);
            std::string r(in_, '\0');
            r[0] = 0x02;
            r[1] = static_cast<char>(chunk.size());
            r.replace(2, chunk.size(), chunk);
            reports += r;
        }
        return inner_->write(reports);
    }
    void close() override { inner_->close(); }

  private:
    std::unique_ptr<Transport> inner_;
    size_t in_, out_;
    std::string buf_;
};

} // namespace

std::unique_ptr<Transport> hid_transport(std::unique_ptr<Transport> inner, size_t host_in, size_t host_out) {
    return std::make_unique<HidTransport>(std::move(inner), host_in, host_out);
}

std::unique_ptr<Transport> fd_transport(int fd) {
    return std::make_unique<FdTransport>(fd);
}

std::unique_ptr<Transport> pair_transport(Q_io_pair_t *peer) {
    return std::make_unique<PairTransport>(peer);
}

// Takes over fd at the call: each failure path closes it, so the caller must not. It has to arrive
// in blocking mode, since the handshake is a single call and is not retried. The certificate and
// key are read on the server side only.
std::unique_ptr<Transport> tls_transport(int fd, bool server, const std::string &cert, const std::string &key,
                                         std::string &err) {
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        err = "cannot make a TLS context";
        ::close(fd);
        return nullptr;
    }
    if (server && (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
                   SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        err = "cannot load the certificate " + cert + " or key " + key;
        SSL_CTX_free(ctx);
        ::close(fd);
        return nullptr;
    }
    SSL *ssl = SSL_new(ctx);
    // SSL_set_fd does not give the session ownership of the descriptor, which is why it is closed
    // separately wherever the session is freed.
    SSL_set_fd(ssl, fd);
    // The handshake runs blocking; the descriptor goes non-blocking after.
    int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        err = std::string("TLS handshake failed: ") + buf;
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
        return nullptr;
    }
    set_nonblock(fd);
    return std::make_unique<TlsTransport>(fd, ctx, ssl);
}

Listener::~Listener() {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Uses the first address the host resolves to. On failure the Listener's destructor closes the
// socket.
std::unique_ptr<Listener> tcp_listen(const std::string &host, uint16_t port, std::string &err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    std::string p = std::to_string(port);
    if (getaddrinfo(host.c_str(), p.c_str(), &hints, &res) != 0 || res == nullptr) {
        err = "cannot resolve " + host;
        return nullptr;
    }
    auto l = std::make_unique<Listener>();
    l->fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted bench bind its port again while old connections still linger in TIME_WAIT.
    setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (l->fd < 0 || bind(l->fd, res->ai_addr, res->ai_addrlen) != 0 || listen(l->fd, 16) != 0) {
        // The text is built before freeaddrinfo, which could change errno.
        err = std::string("cannot listen on ") + host + ":" + p + ": " + std::strerror(errno);
        freeaddrinfo(res);
        return nullptr;
    }
    freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // With port 0 the system picks the port at bind, so the number is read back from the socket.
    getsockname(l->fd, reinterpret_cast<sockaddr *>(&ss), &sl);
    l->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return l;
}

int tcp_accept(Listener &l) {
    int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        int one = 1;
        // Small frames and acknowledgements go out at once; otherwise the system may hold them
        // back to join them with later bytes, which would blur the timing under test.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Tries only the first resolved address. The descriptor comes back in blocking mode, as
// tls_transport needs it; fd_transport switches it itself.
int tcp_connect(const std::string &host, uint16_t port, std::string &err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    std::string p = std::to_string(port);
    if (getaddrinfo(host.c_str(), p.c_str(), &hints, &res) != 0 || res == nullptr) {
        err = "cannot resolve " + host;
        return -1;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        err = std::string("cannot connect to ") + host + ":" + p + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Fills pty only on success. Pty has no destructor, so both descriptors are the caller's to close.
bool open_pty(Pty &pty, std::string &err) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        err = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        if (m >= 0) {
            ::close(m);
        }
        return false;
    }
    char name[128];
    if (ptsname_r(m, name, sizeof name) != 0) {
        err = "cannot name the pseudo-terminal";
        ::close(m);
        return false;
    }
    // Raw bytes both ways: a serial line does not translate anything.
    termios tio{};
    // Without raw mode the line discipline would act on the data: an ETX (0x03) is by default the
    // interrupt character and would not reach the host as a byte, and carriage returns would turn
    // into line feeds.
    if (tcgetattr(m, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(m, TCSANOW, &tio);
    }
    // Holding the host's side open ourselves keeps the device side from
    // reading end-of-stream whenever the host closes and opens again.
    pty.keep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    pty.master = m;
    pty.path = name;
    return true;
}

} // namespace termsim
