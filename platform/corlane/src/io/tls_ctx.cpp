// TLS client and server contexts, SNI selection and self-signed certificates.
#include "tls_internal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace corlane::tls {

// Builds and configures OpenSSL contexts for both sides of a connection and makes self-signed
// certificates. A server context owns a main SSL_CTX plus a list of extra ones with their
// certificate names; sni_callback searches that list during the handshake and switches the
// connection to the first match. The server setters go over the extra contexts present at the time
// of the call, so add SNI certificates before calling them. Failures are reported through
// ssl_errors, which empties the thread's OpenSSL error queue into one text and uses the fallback
// when the queue was empty.
std::string ssl_errors(const char *fallback) {
    std::string out;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) {
            out += "; ";
        }
        out += buf;
    }
    return out.empty() ? std::string(fallback) : out;
}

// Changes ASCII letters only, so the result does not depend on the process locale.
static std::string lower(std::string s) {
    for (auto &c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// A leading "*." stands for exactly one label. For "*.example.com", host "a.example.com" is cut at
// its first dot to ".example.com" and matches; "a.b.example.com" leaves ".b.example.com" and
// "example.com" leaves ".com", so neither does.
bool name_matches(const std::string &pattern, const std::string &host) {
    std::string p = lower(pattern), h = lower(host);
    if (p.size() > 2 && p[0] == '*' && p[1] == '.') {
        auto dot = h.find('.');
        return dot != std::string::npos && dot > 0 && h.substr(dot) == p.substr(1);
    }
    return p == h;
}

} // namespace corlane::tls

using corlane::tls::ssl_errors;

namespace {

// Text longer than the caller's buffer is cut, still with its terminator. A null or zero-sized
// buffer means the caller wants no message.
void set_err(char *err, size_t errlen, const std::string &msg) {
    if (err != nullptr && errlen > 0) {
        std::snprintf(err, errlen, "%s", msg.c_str());
    }
}

// Turns a mask of four bits, lowest for TLS 1.0 and highest for TLS 1.3, into a minimum and
// maximum version. An empty mask or a higher bit is refused before the context is touched.
bool apply_protocols(SSL_CTX *ctx, unsigned protocols) {
    if (protocols == 0 || (protocols & ~0xFu) != 0) {
        return false;
    }
    if (protocols == Q_TLS_PROTO_DEFAULT) {
        return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
               SSL_CTX_set_max_proto_version(ctx, 0) == 1;
    }
    static const int versions[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
    int lo = -1, hi = -1;
    // Only the lowest and highest set bits count. Mask 12 has bits 2 and 3, giving lo 2 and hi 3:
    // TLS 1.2 to 1.3. The mask is known to be non-empty, so both indexes are valid afterwards.
    for (int i = 0; i < 4; ++i) {
        if (protocols & (1u << i)) {
            if (lo < 0) {
                lo = i;
            }
            hi = i;
        }
    }
    if (lo < 2) {
        // TLS 1.0 and 1.1 need the legacy security level to negotiate at all.
        SSL_CTX_set_security_level(ctx, 0);
    }
    return SSL_CTX_set_min_proto_version(ctx, versions[lo]) == 1 &&
           SSL_CTX_set_max_proto_version(ctx, versions[hi]) == 1;
}

// Used for the main context and for the SNI ones, so both start from the same settings. On failure
// it returns null with the reason in error, and the smart pointer frees the half-built context.
SslCtxPtr load_server_ctx(const char *cert_file, const char *key_file, std::string &error) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        error = ssl_errors("cannot create TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A server holds many idle keep-alive connections: their record buffers
    // (about 34 KiB each) are given back while nothing is being read or
    // written, and taken again for the next request.  A session keeps them
    // while its requests follow each other closely (tls_session.h).
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    if (cert_file == nullptr || key_file == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file) != 1) {
        // A null path also lands here, usually with no OpenSSL error queued, so the fallback text
        // is used. The file name is appended because OpenSSL's own text may not name it.
        error = ssl_errors("cannot load certificate") + " (" + (cert_file ? cert_file : "(none)") + ")";
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file, SSL_FILETYPE_PEM) != 1) {
        error = ssl_errors("cannot load key") + " (" + key_file + ")";
        return nullptr;
    }
    // The check compares the two loaded parts, so it has to follow both loads.
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        error = ssl_errors("key does not match certificate");
        return nullptr;
    }
    return ctx;
}

// Returns the names a client may ask for to get this certificate. DNS entries of the subject
// alternative name come first; the common name is used only when there are none. Entries of other
// types, such as IP addresses, are passed over.
std::vector<std::string> cert_names(SSL_CTX *ctx) {
    std::vector<std::string> names;
    // Borrowed from the context, so it is not freed here. The decoded name list below is a
    // separate object and is.
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    if (cert == nullptr) {
        return names;
    }
    auto *sans = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (sans != nullptr) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
            const GENERAL_NAME *gn = sk_GENERAL_NAME_value(sans, i);
            if (gn->type == GEN_DNS) {
                const ASN1_IA5STRING *s = gn->d.dNSName;
                // The length is passed explicitly because ASN.1 strings carry their own length and
                // may contain zero bytes.
                names.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                                   static_cast<size_t>(ASN1_STRING_length(s)));
            }
        }
        GENERAL_NAMES_free(sans);
    }
    if (names.empty()) {
        char cn[256];
        // The call returns the text's length or a negative value, so this test drops both a
        // missing and an empty common name.
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
            names.emplace_back(cn);
        }
    }
    return names;
}

// Runs inside the handshake. Entries are tried in the order they were added and the first match
// wins, so a wildcard added early hides a later exact name. With no name sent, or no match, the
// connection keeps its current certificate and the handshake goes on.
int sni_callback(SSL *ssl, int *, void *arg) {
    auto *sc = static_cast<Q_tls_serverctx *>(arg);
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr) {
        return SSL_TLSEXT_ERR_OK;
    }
    for (auto &s : sc->sni) {
        for (auto &n : s.names) {
            if (corlane::tls::name_matches(n, name)) {
                // This switches the connection to the certificate and key of the matching context.
                SSL_set_SSL_CTX(ssl, s.ctx.get());
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

extern "C" {

Q_API Q_tls_clientctx_t *Q_tls_clientctx_create(void) {
    auto c = std::make_unique<Q_tls_clientctx>();
    c->ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!c->ctx) {
        return nullptr;
    }
    // TLS 1.2 is the floor until Q_tls_clientctx_set_protocols chooses another range.
    SSL_CTX_set_min_proto_version(c->ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(c->ctx.get(), SSL_OP_NO_COMPRESSION);
    return c.release();
}

// Each reference taken here needs its own Q_tls_clientctx_destroy. Null passes through unchanged.
Q_API Q_tls_clientctx_t *Q_tls_clientctx_ref(Q_tls_clientctx_t *ctx) {
    if (ctx) {
        ctx->refs.fetch_add(1);
    }
    return ctx;
}

Q_API void Q_tls_clientctx_destroy(Q_tls_clientctx_t *ctx) {
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder. Other calls
    // only give up their share.
    if (ctx && ctx->refs.fetch_sub(1) == 1) {
        delete ctx;
    }
}

Q_API bool Q_tls_clientctx_set_default_trust(Q_tls_clientctx_t *ctx) {
    if (ctx == nullptr) {
        return false;
    }
    if (SSL_CTX_set_default_verify_paths(ctx->ctx.get()) != 1) {
        ctx->error = ssl_errors("cannot load the default trust store");
        return false;
    }
    return true;
}

Q_API bool Q_tls_clientctx_set_trust_ca_dir(Q_tls_clientctx_t *ctx, const char *dir) {
    // OpenSSL does not read the directory when it is set, but looks up files by subject hash
    // during verification. Without this check a wrong path would be accepted here and show up only
    // as failed handshakes.
    if (ctx == nullptr || dir == nullptr || access(dir, R_OK | X_OK) != 0) {
        if (ctx) {
            ctx->error = std::string("cannot read CA directory ") + (dir ? dir : "(none)");
        }
        return false;
    }
    if (SSL_CTX_load_verify_locations(ctx->ctx.get(), nullptr, dir) != 1) {
        ctx->error = ssl_errors("cannot use CA directory");
        return false;
    }
    return true;
}

Q_API bool Q_tls_clientctx_set_trust_ca_file(Q_tls_clientctx_t *ctx, const char *file) {
    if (ctx == nullptr || file == nullptr) {
        return false;
    }
    // Unlike a directory, the file is read and parsed right away, so a bad one fails here.
    if (SSL_CTX_load_verify_locations(ctx->ctx.get(), file, nullptr) != 1) {
        ctx->error = ssl_errors("cannot load CA file");
        return false;
    }
    return true;
}

// Note the argument order: key before certificate. A failure part way leaves the earlier steps
// applied to the context, so a caller should not go on using it as if nothing had changed.
Q_API bool Q_tls_clientctx_set_cert_files(Q_tls_clientctx_t *ctx, const char *key_file, const char *cert_file,
                                          const char *chain_file) {
    if (ctx == nullptr || key_file == nullptr || cert_file == nullptr) {
        return false;
    }
    SSL_CTX *c = ctx->ctx.get();
    if (SSL_CTX_use_certificate_chain_file(c, cert_file) != 1) {
        ctx->error = ssl_errors("cannot load client certificate");
        return false;
    }
    if (chain_file != nullptr && SSL_CTX_load_verify_locations(c, chain_file, nullptr) != 1) {
        ctx->error = ssl_errors("cannot load chain file");
        return false;
    }
    // The key goes in after the certificate so that the pair can be compared.
    if (SSL_CTX_use_PrivateKey_file(c, key_file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(c) != 1) {
        ctx->error = ssl_errors("cannot load client key");
        return false;
    }
    return true;
}

Q_API bool Q_tls_clientctx_set_verify(Q_tls_clientctx_t *ctx, int level) {
    if (ctx == nullptr || level < 0 || level > 3) {
        return false;
    }
    // The level is only stored; the SSL_CTX is not changed here.
    ctx->verify = level;
    return true;
}

Q_API int Q_tls_clientctx_get_verify(const Q_tls_clientctx_t *ctx) {
    // -1 lies outside the accepted range 0 to 3, so it cannot be mistaken for a stored level.
    return ctx ? ctx->verify : -1;
}

Q_API bool Q_tls_clientctx_set_protocols(Q_tls_clientctx_t *ctx, unsigned protocols) {
    if (ctx == nullptr || !apply_protocols(ctx->ctx.get(), protocols)) {
        if (ctx) {
            ctx->error = "invalid protocol set";
        }
        return false;
    }
    return true;
}

// The text belongs to the context: it may change with the next failing call and is gone after the
// last destroy. A successful call does not clear it, so read it only after a failure.
Q_API const char *Q_tls_clientctx_error(const Q_tls_clientctx_t *ctx) {
    return ctx ? ctx->error.c_str() : "";
}

Q_API Q_tls_serverctx_t *Q_tls_serverctx_create(const char *cert_file, const char *key_file, char *err,
                                                size_t errlen) {
    auto s = std::make_unique<Q_tls_serverctx>();
    std::string error;
    s->ctx = load_server_ctx(cert_file, key_file, error);
    if (!s->ctx) {
        set_err(err, errlen, error);
        return nullptr;
    }
    SSL_CTX_set_tlsext_servername_callback(s->ctx.get(), sni_callback);
    // The callback receives a plain pointer to the object that owns this SSL_CTX. release() below
    // hands over the same object without moving it, so the pointer stays valid as long as the
    // object lives.
    SSL_CTX_set_tlsext_servername_arg(s->ctx.get(), s.get());
    return s.release();
}

Q_API Q_tls_serverctx_t *Q_tls_serverctx_ref(Q_tls_serverctx_t *ctx) {
    if (ctx) {
        ctx->refs.fetch_add(1);
    }
    return ctx;
}

// Deletes on the last reference, as for client contexts; the SNI contexts in the list go with it.
Q_API void Q_tls_serverctx_destroy(Q_tls_serverctx_t *ctx) {
    if (ctx && ctx->refs.fetch_sub(1) == 1) {
        delete ctx;
    }
}

Q_API bool Q_tls_serverctx_add_sni(Q_tls_serverctx_t *ctx, const char *cert_file, const char *key_file,
                                   char *err, size_t errlen) {
    if (ctx == nullptr) {
        return false;
    }
    std::string error;
    auto extra = load_server_ctx(cert_file, key_file, error);
    if (!extra) {
        set_err(err, errlen, error);
        return false;
    }
    auto names = cert_names(extra.get());
    // A certificate without names could never be selected by sni_callback, so it is refused.
    // cert_file is known to be non-null here because the load succeeded.
    if (names.empty()) {
        set_err(err, errlen, std::string("certificate has no names: ") + cert_file);
        return false;
    }
    ctx->sni.push_back({std::move(extra), std::move(names)});
    return true;
}

// Makes a client certificate mandatory: a client that sends none, or one that does not verify
// against ca_file, fails the handshake.
Q_API bool Q_tls_serverctx_require_client_cert(Q_tls_serverctx_t *ctx, const char *ca_file) {
    if (ctx == nullptr || ca_file == nullptr || access(ca_file, R_OK) != 0) {
        return false;
    }
    auto apply = [ca_file](SSL_CTX *c) {
        if (SSL_CTX_load_verify_locations(c, ca_file, nullptr) != 1) {
            return false;
        }
        // Names the acceptable CAs to the client, so it picks a matching certificate.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_file);
        if (names != nullptr) {
            // The context takes ownership of the list, so it is not freed here.
            SSL_CTX_set_client_CA_list(c, names);
        }
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        return true;
    };
    bool ok = apply(ctx->ctx.get());
    for (auto &s : ctx->sni) {
        // apply stands left of && so that it runs for the remaining contexts even after one has
        // failed. A false result therefore does not mean that nothing changed.
        ok = apply(s.ctx.get()) && ok;
    }
    if (!ok) {
        ctx->error = ssl_errors("cannot use client CA file");
    }
    return ok;
}

Q_API bool Q_tls_serverctx_set_ca_dir(Q_tls_serverctx_t *ctx, const char *dir) {
    if (ctx == nullptr || dir == nullptr || access(dir, R_OK | X_OK) != 0) {
        return false;
    }
    auto apply = [dir](SSL_CTX *c) {
        if (SSL_CTX_load_verify_locations(c, nullptr, dir) != 1) {
            return false;
        }
        // Without the fail-if-absent flag the client is asked for a certificate but may send none;
        // one that is sent must verify. This replaces the mode set by
        // Q_tls_serverctx_require_client_cert, so the later of the two calls decides.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        return true;
    };
    bool ok = apply(ctx->ctx.get());
    for (auto &s : ctx->sni) {
        ok = apply(s.ctx.get()) && ok;
    }
    if (!ok) {
        ctx->error = ssl_errors("cannot use CA directory");
    }
    return ok;
}

Q_API bool Q_tls_serverctx_set_protocols(Q_tls_serverctx_t *ctx, unsigned protocols) {
    if (ctx == nullptr) {
        return false;
    }
    bool ok = apply_protocols(ctx->ctx.get(), protocols);
    for (auto &s : ctx->sni) {
        // The remaining contexts are still set after a failure, as in the setters above.
        ok = apply_protocols(s.ctx.get(), protocols) && ok;
    }
    if (!ok) {
        ctx->error = "invalid protocol set";
    }
    return ok;
}

// OpenSSL configures TLS 1.3 suites and older ciphers through separate calls, so the one
// colon-separated list is split by the "TLS_" prefix.
// "TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-GCM-SHA256" puts the first item in suites and the
// second in ciphers, each group keeping its order.
Q_API bool Q_tls_serverctx_set_ciphers(Q_tls_serverctx_t *ctx, const char *list) {
    if (ctx == nullptr || list == nullptr) {
        return false;
    }
    std::string suites, ciphers;
    std::string item;
    std::string text(list);
    size_t start = 0;
    // The last item sets end to the text's size, so start becomes size + 1 and the loop stops.
    // Empty items, as in "a::b", are dropped.
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        item = text.substr(start, end - start);
        if (!item.empty()) {
            std::string &dst = item.rfind("TLS_", 0) == 0 ? suites : ciphers;
            if (!dst.empty()) {
                dst += ':';
            }
            dst += item;
        }
        start = end + 1;
    }
    // A group with no items keeps the context's present setting. If both are empty, as for a list
    // of colons alone, any stays false and the call fails.
    auto apply = [&](SSL_CTX *c) {
        bool any = false;
        if (!suites.empty()) {
            if (SSL_CTX_set_ciphersuites(c, suites.c_str()) != 1) {
                return false;
            }
            any = true;
        }
        if (!ciphers.empty()) {
            if (SSL_CTX_set_cipher_list(c, ciphers.c_str()) != 1) {
                return false;
            }
            any = true;
        }
        return any;
    };
    bool ok = apply(ctx->ctx.get());
    for (auto &s : ctx->sni) {
        // Here ok is tested first, so the loop stops applying at the first failure; contexts
        // handled before it keep the new list.
        ok = ok && apply(s.ctx.get());
    }
    if (!ok) {
        ctx->error = ssl_errors("no usable cipher in list");
    }
    return ok;
}

Q_API const char *Q_tls_serverctx_error(const Q_tls_serverctx_t *ctx) {
    return ctx ? ctx->error.c_str() : "";
}

// Creates an RSA key and a certificate signed with that same key, both returned as PEM text
// allocated with malloc that the caller must free. Once the arguments have passed the first check,
// a failure leaves both outputs null.
Q_API bool Q_tls_gen_selfsigned(const char *common_name, const char *organisation,
                                const char *const *dns_names, size_t n_dns, const char *const *ip_addrs,
                                size_t n_ips, long validity_seconds, int bits, char **cert_pem,
                                char **key_pem, char *err, size_t errlen) {
    if (cert_pem == nullptr || key_pem == nullptr || common_name == nullptr || bits < 1024) {
        set_err(err, errlen, "invalid arguments");
        return false;
    }
    *cert_pem = nullptr;
    *key_pem = nullptr;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(static_cast<unsigned>(bits)),
                                                             EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    if (!pkey || !x509) {
        set_err(err, errlen, ssl_errors("key generation failed"));
        return false;
    }
    X509 *x = x509.get();
    // Versions are counted from zero, so 2 means X.509 v3, which the extensions below need.
    X509_set_version(x, 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        set_err(err, errlen, ssl_errors("no random bytes"));
        return false;
    }
    // Clearing the top bit keeps the 16-byte serial within 127 bits.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x));
    // Both times are offsets in seconds from now, so validity_seconds is the certificate's whole
    // lifetime.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), validity_seconds);
    X509_set_pubkey(x, pkey.get());
    // This points at the name inside the certificate, so entries added to it change the
    // certificate directly.
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
    if (organisation != nullptr && *organisation != '\0') {
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(organisation), -1, -1, 0);
    }
    // The issuer is a copy of the subject, so it has to be set after the last entry is added.
    X509_set_issuer_name(x, name);
    std::string san;
    for (size_t i = 0; i < n_dns; ++i) {
        san += (san.empty() ? "" : ",") + std::string("DNS:") + dns_names[i];
    }
    for (size_t i = 0; i < n_ips; ++i) {
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip_addrs[i];
    }
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is passed as both issuer and subject, since it signs itself.
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    auto add_ext = [&](int nid, const std::string &value) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        if (ext == nullptr) {
            return false;
        }
        X509_add_ext(x, ext, -1);
        // X509_add_ext stores a copy, so this one must be released here.
        X509_EXTENSION_free(ext);
        return true;
    };
    if ((!san.empty() && !add_ext(NID_subject_alt_name, san)) ||
        !add_ext(NID_basic_constraints, "critical,CA:FALSE") ||
        !add_ext(NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !add_ext(NID_ext_key_usage, "serverAuth,clientAuth")) {
        set_err(err, errlen, ssl_errors("invalid subject alternative name"));
        return false;
    }
    // Signing comes last because the signature covers the fields and extensions set above. The
    // result is the signature's length, with 0 for failure.
    if (X509_sign(x, pkey.get(), EVP_sha256()) == 0) {
        set_err(err, errlen, ssl_errors("signing failed"));
        return false;
    }
    // Runs the given writer on a memory BIO and copies the result into a terminated malloc buffer,
    // because the BIO's own memory goes away with it. Null stands for a failed write as well as a
    // failed allocation.
    auto to_pem = [](auto write) -> char * {
        BIO *bio = BIO_new(BIO_s_mem());
        if (bio == nullptr) {
            return nullptr;
        }
        char *out = nullptr;
        if (write(bio)) {
            char *data = nullptr;
            long len = BIO_get_mem_data(bio, &data);
            out = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
            if (out != nullptr) {
                std::memcpy(out, data, static_cast<size_t>(len));
                out[len] = '\0';
            }
            // The BIO's buffer may hold the private key, so it is wiped before being freed.
            OPENSSL_cleanse(data, static_cast<size_t>(len));
        }
        BIO_free(bio);
        return out;
    };
    *cert_pem = to_pem([&](BIO *b) { return PEM_write_bio_X509(b, x) == 1; });
    *key_pem = to_pem([&](BIO *b) {
        return PEM_write_bio_PrivateKey(b, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    if (*cert_pem == nullptr || *key_pem == nullptr) {
        // One of the two may have succeeded; releasing both means the caller gets a complete pair
        // or nothing.
        std::free(*cert_pem);
        Q_free_secret(*key_pem, static_cast<size_t>(-1));
        *cert_pem = *key_pem = nullptr;
        set_err(err, errlen, "out of memory");
        return false;
    }
    return true;
}

// Asks the resolver for the canonical form of the host name and falls back to the plain host name,
// or to "localhost" when even that cannot be read. The result comes from strdup, so the caller
// frees it.
Q_API char *Q_net_fqdn(void) {
    char host[256] = {0};
    // The last byte of the zeroed buffer is held back because gethostname may leave a cut name
    // without a terminator.
    if (gethostname(host, sizeof host - 1) != 0) {
        return strdup("localhost");
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr && res->ai_canonname != nullptr) {
        // The copy must be made before freeaddrinfo, which releases the canonical name with the
        // list.
        char *out = strdup(res->ai_canonname);
        freeaddrinfo(res);
        return out;
    }
    if (res) {
        freeaddrinfo(res);
    }
    return strdup(host);
}

} // extern "C"
