/*
 * Turns ciphertext into clear text and back without touching a socket: feed() puts arrived bytes
 * into one memory BIO, OpenSSL works on them, and what it wants sent gathers in a second BIO until
 * take_output() empties it. A session starts in Handshaking, and handshake() or read() moves it to
 * Open; from there it goes to Closed or, through fail(), to Error, and it leaves neither again. A
 * handshake, read, write or shutdown can each leave output behind, so the owner has to look for it
 * after every such call.
 */
#include "tls_session.h"

#include <corlane/clock.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace corlane::tls {

namespace {

bool is_ip_literal(const std::string &host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

} // namespace

bool Session::init(SSL_CTX *ctx) {
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) {
        fail("cannot create TLS session");
        return false;
    }
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
        // The BIOs belong to ssl_ only after SSL_set_bio, so here they are freed by hand. BIO_free
        // accepts the null one.
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        fail("cannot create TLS buffers");
        return false;
    }
    // An empty input BIO must mean "try again", not end of file; the handshake and read() rely on
    // this to see SSL_ERROR_WANT_READ when bytes run out.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_.get(), in_, out_);
    release_when_quiet_ = (SSL_get_mode(ssl_.get()) & SSL_MODE_RELEASE_BUFFERS) != 0;
    started_ms_ = Q_time_mono_ms();
    return true;
}

// Null only for a null context. When init() fails the caller still gets a session, already in
// Error and with the reason in error().
std::unique_ptr<Session> Session::client(Q_tls_clientctx_t *ctx, const std::string &host) {
    if (ctx == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Session> s(new Session);
    if (!s->init(ctx->ctx.get())) {
        return s;
    }
    s->client_ctx_ = Q_tls_clientctx_ref(ctx);
    SSL *ssl = s->ssl_.get();
    SSL_set_connect_state(ssl);
    bool ip = is_ip_literal(host);
    // Server name indication carries host names only, so an address literal is not sent.
    if (!host.empty() && !ip) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    if (ctx->verify == Q_TLS_VERIFY_NONE) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        if (ctx->verify == Q_TLS_VERIFY_FUZZY) {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT |
                                                       X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS);
        } else if (ctx->verify == Q_TLS_VERIFY_FULL) {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                       X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        }
        // Depends on the numeric order of the levels: one that is neither NONE nor as high as
        // FUZZY checks the certificate chain but not the name. Addresses are matched against the
        // certificate's IP entries, which a host name check would not look at.
        if (ctx->verify >= Q_TLS_VERIFY_FUZZY) {
            if (ip) {
                X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
            } else {
                X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
            }
        }
    }
    return s;
}

std::unique_ptr<Session> Session::server(Q_tls_serverctx_t *ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Session> s(new Session);
    if (!s->init(ctx->ctx.get())) {
        return s;
    }
    s->server_ctx_ = Q_tls_serverctx_ref(ctx);
    SSL_set_accept_state(s->ssl_.get());
    return s;
}

// Freeing the SSL also frees both BIOs. The context references taken by client() and server() are
// given back after it.
Session::~Session() {
    ssl_.reset();
    Q_tls_clientctx_destroy(client_ctx_);
    Q_tls_serverctx_destroy(server_ctx_);
}

void Session::fail(const char *what) {
    // The first failure keeps its text; a later call would find an error queue that no longer
    // tells the cause.
    if (state_ != State::Error) {
        error_ = ssl_errors(what);
        if (ssl_) {
            long v = SSL_get_verify_result(ssl_.get());
            if (v != X509_V_OK && client_ctx_ != nullptr) {
                error_ += std::string(" (certificate: ") + X509_verify_cert_error_string(v) + ")";
                // Without verification a bad certificate fails nothing: the
                // handshake failed for another reason.
                if (client_ctx_->verify != Q_TLS_VERIFY_NONE) {
                    verify_error_ = X509_verify_cert_error_string(v);
                }
            }
        }
    }
    state_ = State::Error;
}

void Session::feed(const uint8_t *data, size_t len) {
    if (in_ != nullptr && len > 0) {
        BIO_write(in_, data, static_cast<int>(len));
    }
}

Session::State Session::handshake() {
    if (state_ != State::Handshaking) {
        return state_;
    }
    // SSL_get_error also looks at the thread's error queue, so an entry left by another session
    // could turn a plain WANT_READ into a failure. The read and write paths clear it for the same
    // reason.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) {
        state_ = State::Open;
        negotiation_ms_ = Q_time_mono_ms() - started_ms_;
        return state_;
    }
    int e = SSL_get_error(ssl_.get(), rc);
    // Not a failure: the state stays Handshaking until the peer's next bytes are fed.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        return state_;
    }
    fail("TLS handshake failed");
    return state_;
}

// Reads closer together than this keep the record buffers (see
// release_when_quiet_).
constexpr int64_t kBusyGapMs = 1000;

// An arrival of bytes: chooses whether the record buffers stay.
void Session::note_read() {
    if (!release_when_quiet_) {
        return;
    }
    const int64_t now = Q_time_mono_ms();
    // With reads at 5000, 5400 and 7000 ms, the gap of 400 counts as busy and keeps the buffers,
    // and the gap of 1600 releases them again. The first read is always quiet, because
    // last_read_ms_ starts far in the past.
    const bool busy = now - last_read_ms_ < kBusyGapMs;
    last_read_ms_ = now;
    if (busy != keeping_buffers_) {
        keeping_buffers_ = busy;
        if (busy) {
            SSL_clear_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
        } else {
            SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
        }
    }
}

Session::Io Session::read(uint8_t *buf, size_t len, size_t *got) {
    *got = 0;
    if (state_ == State::Error) {
        return Io::Error;
    }
    // Reading drives the handshake too, so application data that came along with its last message
    // can be returned by this same call.
    if (state_ == State::Handshaking && handshake() != State::Open) {
        return state_ == State::Error ? Io::Error : Io::WouldBlock;
    }
    // Also reached after our own shutdown(): what the peer sends later is not decrypted.
    if (state_ == State::Closed) {
        return Io::Closed;
    }
    if (BIO_ctrl_pending(in_) > 0) {
        // Bytes arrived: set the buffer mode before the read that takes
        // them, so that a quiet connection's buffers go back at its end.
        note_read();
    }
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_read_ex(ssl_.get(), buf, len, &n);
    if (rc == 1) {
        *got = n;
        return Io::Ok;
    }
    int e = SSL_get_error(ssl_.get(), rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        return Io::WouldBlock;
    }
    if (e == SSL_ERROR_ZERO_RETURN) {
        state_ = State::Closed;
        return Io::Closed;
    }
    fail("TLS read failed");
    return Io::Error;
}

Session::Io Session::write(const uint8_t *data, size_t len) {
    if (state_ == State::Error) {
        return Io::Error;
    }
    // Unlike read(), this does not advance the handshake; WouldBlock lasts until handshake() or
    // read() has opened the session.
    if (state_ != State::Open) {
        return state_ == State::Closed ? Io::Closed : Io::WouldBlock;
    }
    ERR_clear_error();
    size_t done = 0;
    // With partial writes enabled a call may take a single record, so 40000 bytes could go as
    // 16384, 16384 and 7232. An empty write makes no record and returns Ok.
    while (done < len) {
        size_t n = 0;
        int rc = SSL_write_ex(ssl_.get(), data + done, len - done, &n);
        if (rc != 1) {
            fail("TLS write failed");
            return Io::Error;
        }
        done += n;
    }
    return Io::Ok;
}

void Session::shutdown() {
    if (state_ == State::Open) {
        ERR_clear_error();
        // This only puts the close notify into out_; the caller must still take and send it. The
        // peer's own notify is not waited for.
        SSL_shutdown(ssl_.get());
        state_ = State::Closed;
    }
}

bool Session::has_unread_input() const {
    // Fed bytes can wait in two places: in the BIO, or inside the SSL once it has pulled them in.
    return (in_ != nullptr && BIO_ctrl_pending(in_) > 0) || (ssl_ && SSL_has_pending(ssl_.get()) == 1);
}

bool Session::has_output() const {
    return out_ != nullptr && BIO_ctrl_pending(out_) > 0;
}

std::string Session::take_output() {
    std::string out;
    if (out_ == nullptr) {
        return out;
    }
    size_t pending = BIO_ctrl_pending(out_);
    out.resize(pending);
    if (pending > 0) {
        int n = BIO_read(out_, out.data(), static_cast<int>(pending));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return out;
}

std::string Session::protocol() const {
    return ssl_ ? SSL_get_version(ssl_.get()) : "";
}

std::string Session::cipher() const {
    const char *c = ssl_ ? SSL_get_cipher_name(ssl_.get()) : nullptr;
    return c ? c : "";
}

std::string Session::peer_subject() const {
    // A borrowed pointer, so the certificate is not freed here.
    X509 *cert = ssl_ ? SSL_get0_peer_certificate(ssl_.get()) : nullptr;
    if (cert == nullptr) {
        return "";
    }
    BIO *b = BIO_new(BIO_s_mem());
    if (b == nullptr) {
        return "";
    }
    X509_NAME_print_ex(b, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // Copied before BIO_free, since data points into the BIO's memory.
    std::string out = n > 0 && data != nullptr ? std::string(data, static_cast<size_t>(n)) : "";
    BIO_free(b);
    return out;
}

bool Session::session_reused() const {
    return ssl_ && SSL_session_reused(ssl_.get()) == 1;
}

} // namespace corlane::tls
