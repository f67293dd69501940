/* TLS contexts and certificates (OpenSSL 3 underneath).
 *
 * Contexts are reference-counted: whoever keeps a context takes a reference
 * (Q_tls_*ctx_ref) and every holder drops its own with Q_tls_*ctx_destroy;
 * the context is freed with the last reference.  A context is configured
 * before it is used on a connection and is not changed afterwards.
 *
 * Protocol bit set (Q_TLS_PROTO_*): 1 TLS 1.0, 2 TLS 1.1, 4 TLS 1.2,
 * 8 TLS 1.3; 15 means "the library's default", which is TLS 1.2 and newer.
 * A set is applied as the range from its lowest to its highest bit.
 *
 * Verification levels of a client context:
 *   0 none      the peer's certificate is not checked at all;
 *   1 validate  the chain must lead to a trusted root and be in date; the
 *               name is not checked;
 *   2 fuzzy     as 1, and the host must match one of the certificate's names
 *               without regard to case, a wildcard may stand for one or more
 *               leading labels, and the subject's common name counts too;
 *   3 full      as 1, and the host must match a subject alternative name
 *               exactly as RFC 6125 says (an IP address host must match an IP
 *               address entry).
 */
#ifndef CORLANE_TLS_H
#define CORLANE_TLS_H

#include <corlane/common.h>

Q_BEGIN_DECLS

#define Q_TLS_PROTO_TLS10 0x1u
#define Q_TLS_PROTO_TLS11 0x2u
#define Q_TLS_PROTO_TLS12 0x4u
#define Q_TLS_PROTO_TLS13 0x8u
#define Q_TLS_PROTO_DEFAULT 0xFu

#define Q_TLS_VERIFY_NONE 0
#define Q_TLS_VERIFY_VALIDATE 1
#define Q_TLS_VERIFY_FUZZY 2
#define Q_TLS_VERIFY_FULL 3

typedef struct Q_tls_clientctx Q_tls_clientctx_t;
typedef struct Q_tls_serverctx Q_tls_serverctx_t;

/* ---- client contexts ---- */

/* A client context with verification level 3, no trust loaded, and the
 * default protocol set. */
Q_API Q_tls_clientctx_t *Q_tls_clientctx_create(void);
Q_API Q_tls_clientctx_t *Q_tls_clientctx_ref(Q_tls_clientctx_t *ctx);
Q_API void Q_tls_clientctx_destroy(Q_tls_clientctx_t *ctx);
/* The operating system's trust store. */
Q_API bool Q_tls_clientctx_set_default_trust(Q_tls_clientctx_t *ctx);
Q_API bool Q_tls_clientctx_set_trust_ca_dir(Q_tls_clientctx_t *ctx, const char *dir);
Q_API bool Q_tls_clientctx_set_trust_ca_file(Q_tls_clientctx_t *ctx, const char *file);
/* Client certificate: key file, certificate file, optional intermediate
 * chain file (NULL for none). */
Q_API bool Q_tls_clientctx_set_cert_files(Q_tls_clientctx_t *ctx, const char *key_file, const char *cert_file,
                                          const char *chain_file);
/* Level 0..3; other values are refused. */
Q_API bool Q_tls_clientctx_set_verify(Q_tls_clientctx_t *ctx, int level);
Q_API int Q_tls_clientctx_get_verify(const Q_tls_clientctx_t *ctx);
Q_API bool Q_tls_clientctx_set_protocols(Q_tls_clientctx_t *ctx, unsigned protocols);
/* Text of the last failure of a set call. */
Q_API const char *Q_tls_clientctx_error(const Q_tls_clientctx_t *ctx);

/* ---- server contexts ---- */

/* A server context with a certificate (chain allowed in the file) and its
 * key; NULL with a message on failure (unreadable file, key not matching the
 * certificate). */
Q_API Q_tls_serverctx_t *Q_tls_serverctx_create(const char *cert_file, const char *key_file, char *err,
                                                size_t errlen);
Q_API Q_tls_serverctx_t *Q_tls_serverctx_ref(Q_tls_serverctx_t *ctx);
Q_API void Q_tls_serverctx_destroy(Q_tls_serverctx_t *ctx);
/* A further certificate chosen when the client's server name (SNI) matches
 * one of its names (subject alternative DNS names, else the common name;
 * wildcards allowed); the first certificate serves every other name. */
Q_API bool Q_tls_serverctx_add_sni(Q_tls_serverctx_t *ctx, const char *cert_file, const char *key_file,
                                   char *err, size_t errlen);
/* Trusted CA directory: client certificates are then requested and, when
 * sent, verified. */
Q_API bool Q_tls_serverctx_set_ca_dir(Q_tls_serverctx_t *ctx, const char *dir);
/* Demands a client certificate that chains to a CA of the PEM file: a
 * handshake without one, or with one that does not verify, fails. */
Q_API bool Q_tls_serverctx_require_client_cert(Q_tls_serverctx_t *ctx, const char *ca_file);
Q_API bool Q_tls_serverctx_set_protocols(Q_tls_serverctx_t *ctx, unsigned protocols);
/* Colon-separated cipher list.  Names starting with "TLS_" are TLS 1.3
 * suites and are set apart from the older cipher names; a list naming no
 * usable cipher of either kind is refused. */
Q_API bool Q_tls_serverctx_set_ciphers(Q_tls_serverctx_t *ctx, const char *list);
Q_API const char *Q_tls_serverctx_error(const Q_tls_serverctx_t *ctx);

/* ---- certificates ---- */

/* Generates an RSA key of `bits` bits and a self-signed X.509 certificate
 * whose subject is CN=common_name (attribute kind 1) and O=organisation
 * (attribute kind 2), with the given DNS and IP subject alternative names,
 * valid from now for validity_seconds.  The PEM texts are returned in new
 * strings (free with Q_free_secret for the key, Q_free for the
 * certificate). */
Q_API bool Q_tls_gen_selfsigned(const char *common_name, const char *organisation,
                                const char *const *dns_names, size_t n_dns, const char *const *ip_addrs,
                                size_t n_ips, long validity_seconds, int bits, char **cert_pem,
                                char **key_pem, char *err, size_t errlen);

/* The host's fully qualified domain name (falls back to the host name). New
 * string, Q_free. */
Q_API char *Q_net_fqdn(void);

Q_END_DECLS

#endif
