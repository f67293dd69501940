// One TLS session over memory BIOs: ciphertext goes in and out as bytes, so
// the session can sit on any transport (a socket, a PROXY layer, a test pair).
#ifndef CORLANE_IO_TLS_SESSION_H
#define CORLANE_IO_TLS_SESSION_H

#include "tls_internal.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corlane::tls {

struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};

class Session {
  public:
    enum class State { Handshaking, Open, Closed, Error };
    enum class Io { Ok, WouldBlock, Closed, Error };

    static std::unique_ptr<Session> client(Q_tls_clientctx_t *ctx, const std::string &host);
    static std::unique_ptr<Session> server(Q_tls_serverctx_t *ctx);
    ~Session();

    // Bytes that arrived from the transport.
    void feed(const uint8_t *data, size_t len);
    // Runs the handshake as far as the bytes fed allow.  Returns the state.
    State handshake();
    State state() const { return state_; }
    // Decrypted bytes: Ok with *got > 0, WouldBlock when more input is needed,
    // Closed after the peer's close notify, Error on a protocol failure.
    Io read(uint8_t *buf, size_t len, size_t *got);
    // Encrypts; Ok when all bytes were taken.
    Io write(const uint8_t *data, size_t len);
    // Sends close notify.
    void shutdown();
    // Ciphertext waiting to go out on the transport.
    bool has_output() const;
    // Ciphertext fed and not yet made into clear text: a record that has
    // not arrived whole.
    bool has_unread_input() const;
    std::string take_output();

    const std::string &error() const { return error_; }
    int64_t negotiation_ms() const { return negotiation_ms_; }
    std::string protocol() const;
    std::string cipher() const;
    bool session_reused() const;
    // Subject of the peer's certificate (RFC 2253), "" without one.
    std::string peer_subject() const;
    // Why a client's failed handshake refused the server's certificate under
    // its verification level ("self-signed certificate"); "" when it failed
    // for another reason, or has not failed.
    const std::string &verify_error() const { return verify_error_; }

  private:
    Session() = default;
    bool init(SSL_CTX *ctx);
    void fail(const char *what);
    void note_read();

    std::unique_ptr<SSL, SslFree> ssl_;
    BIO *in_ = nullptr;  // owned by ssl_
    BIO *out_ = nullptr; // owned by ssl_
    State state_ = State::Handshaking;
    std::string error_;
    std::string verify_error_;
    int64_t started_ms_ = 0;
    int64_t negotiation_ms_ = 0;
    Q_tls_clientctx_t *client_ctx_ = nullptr;
    Q_tls_serverctx_t *server_ctx_ = nullptr;
    // Record buffers of a context that gives them back when idle
    // (SSL_MODE_RELEASE_BUFFERS) are kept while requests follow each other
    // closely: taking and giving back about 34 KiB per request cost more than
    // the rest of the record work.  Bytes arriving after a quiet gap turn
    // the release back on, so buffers go back at the end of that read and
    // the write that follows.
    // A session that goes quiet while busy keeps its buffers until its next
    // read or its end.
    bool release_when_quiet_ = false;
    bool keeping_buffers_ = false;
    int64_t last_read_ms_ = INT64_MIN / 2;
};

} // namespace corlane::tls

#endif
