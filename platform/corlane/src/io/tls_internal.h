// Internal view of the TLS contexts for the TLS I/O layer.
#ifndef CORLANE_IO_TLS_INTERNAL_H
#define CORLANE_IO_TLS_INTERNAL_H

#include <corlane/tls.h>

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct SslCtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct Q_tls_clientctx {
    std::atomic<int> refs{1};
    SslCtxPtr ctx;
    int verify = Q_TLS_VERIFY_FULL;
    std::string error;
};

struct Q_tls_serverctx {
    std::atomic<int> refs{1};
    SslCtxPtr ctx;
    // Extra certificates chosen by server name; each has the names it serves.
    struct Sni {
        SslCtxPtr ctx;
        std::vector<std::string> names;
    };
    std::vector<Sni> sni;
    std::string error;
};

namespace corlane::tls {
// True when `host` matches certificate name `pattern` (wildcards allowed in
// the first label), ASCII case ignored.
bool name_matches(const std::string &pattern, const std::string &host);
// OpenSSL's queued error texts joined, or `fallback` when there are none.
std::string ssl_errors(const char *fallback);
} // namespace corlane::tls

#endif
